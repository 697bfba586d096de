-- deep_merge: layered configuration as a game resolves it: defaults, a
-- platform layer, a mod layer and user overrides merged recursively into
-- fresh tables, lists replaced rather than merged, values read back by
-- dotted paths ("video.shadows.quality") split with string.gfind, and the
-- merged trees compared for differences.
local insert = table.insert
local floor, format, getn = math.floor, string.format, table.getn
local gfind = string.gfind or string.gmatch

local function is_list(t)
  return t[1] ~= nil
end

local function copy(v)
  if type(v) ~= "table" then return v end
  local out = {}
  for k, x in pairs(v) do out[k] = copy(x) end
  return out
end

local function merge(base, over)
  local out = {}
  for k, v in pairs(base) do out[k] = copy(v) end
  for k, v in pairs(over) do
    local b = out[k]
    if type(v) == "table" and type(b) == "table" and not is_list(v) then
      out[k] = merge(b, v)
    else
      out[k] = copy(v)
    end
  end
  return out
end

local function get(t, path)
  for part in gfind(path, "[^%.]+") do
    if type(t) ~= "table" then return nil end
    t = t[part]
  end
  return t
end

local function diff(a, b, path, out)
  for k, v in pairs(a) do
    local p = path .. "." .. tostring(k)
    local w = b[k]
    if type(v) == "table" and type(w) == "table" then
      diff(v, w, p, out)
    elseif v ~= w then
      insert(out, p)
    end
  end
  for k, w in pairs(b) do
    if a[k] == nil then insert(out, path .. "." .. tostring(k)) end
  end
  return out
end

local function section(prefix, n, scale)
  local s = {}
  for i = 1, n do
    s[prefix .. i] = { value = i * scale, enabled = (i - floor(i / 2) * 2) == 0, name = prefix .. "_" .. i,
      limits = { min = i, max = i * 10 }, list = { i, i + 1, i + 2 } }
  end
  return s
end

local defaults = { video = section("v", 20, 1), audio = section("a", 12, 2), input = section("k", 30, 3),
  network = { port = 7000, peers = { "alpha", "beta" }, timeouts = { connect = 5, idle = 60 } } }
local platform = { video = { v3 = { value = 99, limits = { max = 1000 } }, v7 = { enabled = false } },
  network = { timeouts = { idle = 120 } } }
local paths = {}
for i = 1, 20 do insert(paths, "video.v" .. i .. ".limits.max") end
for i = 1, 12 do insert(paths, "audio.a" .. i .. ".value") end
insert(paths, "network.timeouts.idle")
insert(paths, "network.missing.key")

local check = 0
for round = 1, 350 do
  local mod = { input = { ["k" .. (round - floor(round / 30) * 30 + 1)] = { value = round, list = { round } } },
    audio = { a1 = { name = "mod" .. round } } }
  local user = { video = { v1 = { value = round * 2 } }, network = { peers = { "gamma" } } }
  local merged = merge(merge(merge(defaults, platform), mod), user)
  for i = 1, getn(paths) do
    local v = get(merged, paths[i])
    if type(v) == "number" then check = check + v elseif v == nil then check = check + 1 end
  end
  local changes = diff(defaults, merged, "", {})
  check = check + getn(changes) + getn(merged.network.peers) + string.len(merged.audio.a1.name)
end
print(format("deep_merge check=%d", check))
