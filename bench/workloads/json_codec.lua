-- json_codec: a JSON encoder and decoder written in Lua, as a tool that
-- exchanges game data with other programs would carry. Encodes nested
-- records (objects with sorted keys, arrays, strings with escapes,
-- integers and fractions), decodes the text back character by character
-- with string.byte, string.sub and string.find, and checks the round trip.
local floor = math.floor
local byte, sub, find, format = string.byte, string.sub, string.find, string.format
local concat, insert, sort, getn = table.concat, table.insert, table.sort, table.getn

local escapes = { ['"'] = '\\"', ['\\'] = '\\\\', ['\n'] = '\\n', ['\t'] = '\\t' }
local function escape(c) return escapes[c] end

local function is_array(t)
  local n = getn(t)
  local count = 0
  for _ in pairs(t) do count = count + 1 end
  return count == n and n > 0
end

local encode_value

local function encode_string(s, out)
  insert(out, '"' .. string.gsub(s, '["\\\n\t]', escape) .. '"')
end

local function encode_number(v, out)
  if v == floor(v) then
    insert(out, format("%d", v))
  else
    insert(out, format("%.4f", v))
  end
end

encode_value = function(v, out)
  local t = type(v)
  if t == "table" then
    if is_array(v) then
      insert(out, "[")
      for i = 1, getn(v) do
        if i > 1 then insert(out, ",") end
        encode_value(v[i], out)
      end
      insert(out, "]")
    else
      local keys = {}
      for k in pairs(v) do insert(keys, k) end
      sort(keys)
      insert(out, "{")
      for i = 1, getn(keys) do
        if i > 1 then insert(out, ",") end
        encode_string(keys[i], out)
        insert(out, ":")
        encode_value(v[keys[i]], out)
      end
      insert(out, "}")
    end
  elseif t == "string" then
    encode_string(v, out)
  elseif t == "number" then
    encode_number(v, out)
  elseif t == "boolean" then
    insert(out, v and "true" or "false")
  else
    insert(out, "null")
  end
end

local function encode(v)
  local out = {}
  encode_value(v, out)
  return concat(out)
end

-- decoder: a recursive descent over the text, one position at a time
local decode_value

local function skip(s, i)
  local _, e = find(s, "^[ \n\t\r]*", i)
  return e + 1
end

local unescapes = { [110] = "\n", [116] = "\t", [34] = '"', [92] = "\\" }

local function decode_string(s, i)
  -- i is at the opening quote
  local parts = {}
  local j = i + 1
  while true do
    local c = byte(s, j)
    if c == 34 then break end
    if c == 92 then
      insert(parts, unescapes[byte(s, j + 1)])
      j = j + 2
    else
      local _, e = find(s, '^[^"\\]+', j)
      insert(parts, sub(s, j, e))
      j = e + 1
    end
  end
  return concat(parts), j + 1
end

local function decode_number(s, i)
  local _, e = find(s, "^-?[0-9]+", i)
  local v = tonumber(sub(s, i, e))
  if byte(s, e + 1) == 46 then
    local _, e2 = find(s, "^[0-9]+", e + 2)
    local frac = sub(s, e + 2, e2)
    local f = tonumber(frac) / 10 ^ (e2 - e - 1)
    if v < 0 or byte(s, i) == 45 then v = v - f else v = v + f end
    e = e2
  end
  return v, e + 1
end

decode_value = function(s, i)
  i = skip(s, i)
  local c = byte(s, i)
  if c == 123 then -- {
    local obj = {}
    i = skip(s, i + 1)
    if byte(s, i) == 125 then return obj, i + 1 end
    while true do
      local k
      k, i = decode_string(s, skip(s, i))
      i = skip(s, i) + 1 -- the colon
      obj[k], i = decode_value(s, i)
      i = skip(s, i)
      c = byte(s, i)
      i = i + 1
      if c == 125 then return obj, i end
    end
  elseif c == 91 then -- [
    local arr = {}
    i = skip(s, i + 1)
    if byte(s, i) == 93 then return arr, i + 1 end
    local n = 0
    while true do
      n = n + 1
      arr[n], i = decode_value(s, i)
      i = skip(s, i)
      c = byte(s, i)
      i = i + 1
      if c == 93 then return arr, i end
    end
  elseif c == 34 then
    return decode_string(s, i)
  elseif c == 116 then
    return true, i + 4
  elseif c == 102 then
    return false, i + 5
  elseif c == 110 then
    return nil, i + 4
  else
    return decode_number(s, i)
  end
end

local function decode(s)
  local v = decode_value(s, 1)
  return v
end

-- data shaped like unit definitions
local function make_unit(i)
  return {
    name = "unit_" .. i,
    title = 'The "' .. i .. '" squad\twith\\slashes',
    cost = { gold = i * 3, wood = i * 2 + 1, time = i / 4 },
    health = 100 + i,
    armour = { pierce = i / 8, crush = 2, slash = 3 },
    tags = { "infantry", "level" .. (i - floor(i / 5) * 5), "melee" },
    ranged = (i - floor(i / 2) * 2) == 0,
    weapons = { { name = "sword", damage = 10 + i, range = 1 }, { name = "bow", damage = 5, range = 12 + i } },
  }
end

local units = {}
for i = 1, 200 do units[i] = make_unit(i) end

local total_len, checksum = 0, 0
for round = 1, 22 do
  local text = encode({ units = units, round = round, version = "1.2" })
  total_len = total_len + string.len(text)
  local back = decode(text)
  for i = 1, getn(back.units) do
    local u = back.units[i]
    checksum = checksum + u.health + u.cost.gold + u.weapons[2].range + string.len(u.title) + getn(u.tags)
    if u.ranged then checksum = checksum + 1 end
  end
  checksum = checksum + floor(back.units[7].cost.time * 100) + floor(back.units[9].armour.pierce * 1000)
  if encode(back) ~= text then error("round trip differs in round " .. round) end
end
print(format("json_codec length=%d checksum=%d", total_len, checksum))
