-- serialize: writes nested tables out as Lua source text, the way a tool
-- saves configuration, then reads the text back with loadstring. The
-- writer walks tables with pairs and ipairs, dispatches on type(), sorts
-- keys of mixed types, quotes strings with %q and indents with string.rep.
local insert = table.insert
local format, rep, getn, concat, sort = string.format, string.rep, table.getn, table.concat, table.sort
local floor = math.floor

local function key_less(a, b)
  local ta, tb = type(a), type(b)
  if ta ~= tb then return ta < tb end
  return a < b
end

local is_ident = "^[%a_][%w_]*$"

local function write(v, depth, out)
  local t = type(v)
  if t == "number" then
    if v == floor(v) then insert(out, format("%d", v)) else insert(out, format("%.6g", v)) end
  elseif t == "string" then
    insert(out, format("%q", v))
  elseif t == "boolean" then
    insert(out, tostring(v))
  elseif t == "table" then
    local n = getn(v)
    local keys = {}
    for k in pairs(v) do
      if type(k) ~= "number" or k < 1 or k > n or k ~= floor(k) then insert(keys, k) end
    end
    sort(keys, key_less)
    local pad = rep("  ", depth + 1)
    insert(out, "{\n")
    for i, item in ipairs(v) do
      insert(out, pad)
      write(item, depth + 1, out)
      insert(out, ",\n")
    end
    for i = 1, getn(keys) do
      local k = keys[i]
      insert(out, pad)
      if type(k) == "string" and string.find(k, is_ident) then
        insert(out, k)
      else
        insert(out, "[")
        write(k, depth + 1, out)
        insert(out, "]")
      end
      insert(out, " = ")
      write(v[k], depth + 1, out)
      insert(out, ",\n")
    end
    insert(out, rep("  ", depth) .. "}")
  else
    error("cannot serialize a " .. t)
  end
end

local function serialize(v)
  local out = { "return " }
  write(v, 0, out)
  return concat(out)
end

local function count(v)
  if type(v) ~= "table" then
    if type(v) == "number" then return floor(v) end
    if type(v) == "string" then return string.len(v) end
    return 1
  end
  local s = 0
  for k, x in pairs(v) do s = s + count(x) + 1 end
  return s
end

-- a configuration: settings sections, key bindings, lists, sparse arrays
local config = { video = { width = 1920, height = 1080, fullscreen = true, gamma = 22 / 10 },
  audio = { master = 80, music = 55, effects = { volume = 70, channels = 32 } } }
local bindings = {}
for i = 1, 120 do
  bindings["action_" .. i] = { key = "K" .. i, alt = i * 7, ["modifier key"] = (i - floor(i / 3) * 3) == 0 }
end
config.bindings = bindings
local levels = {}
for i = 1, 150 do
  local spawns = {}
  for j = 1, 6 do spawns[j] = { x = i * j, y = j - i, kind = "spawn" .. j } end
  levels[i] = { name = "level " .. i, ["spawns"] = spawns, [100 + i] = "sparse", par = i / 3 }
end
config.levels = levels

local total, check = 0, 0
for round = 1, 80 do
  config.round = round
  local text = serialize(config)
  total = total + string.len(text)
  local back = assert(loadstring(text))()
  check = check + count(back)
end
print(format("serialize length=%d check=%d", total, check))
