-- proxies: tables behind metatables with __index and __newindex
-- functions, as a configuration layer does: read-only views that refuse
-- writes (caught with pcall), tables with default values, change tracking
-- that records every write, and a chain of fallbacks from user settings
-- to a profile to built-in defaults.
local insert = table.insert
local floor, format = math.floor, string.format
local getn = table.getn

local function readonly(t)
  return setmetatable({}, {
    __index = t,
    __newindex = function(_, k) error("attempt to change read-only key " .. tostring(k), 2) end,
  })
end

local function with_defaults(t, default)
  return setmetatable(t, { __index = function(_, k) return default end })
end

local function tracked(t, log)
  local proxy = {}
  setmetatable(proxy, {
    __index = function(_, k) return t[k] end,
    __newindex = function(_, k, v)
      insert(log, k)
      t[k] = v
    end,
  })
  return proxy
end

local function layered(user, profile, defaults)
  setmetatable(profile, { __index = defaults })
  return setmetatable(user, { __index = profile })
end

local defaults = {}
for i = 1, 40 do defaults["opt" .. i] = i end
local names = {}
for i = 1, 40 do names[i] = "opt" .. i end

local check, refused = 0, 0
for round = 1, 3000 do
  local ro = readonly(defaults)
  local profile = { opt3 = 300, opt7 = 700 }
  local user = { opt7 = 7000, opt11 = 1100 }
  local cfg = layered(user, profile, defaults)
  local counts = with_defaults({}, 0)
  local log = {}
  local state = tracked({}, log)
  for pass = 1, 10 do
    for i = 1, 40 do
      local k = names[i]
      local v = cfg[k] + ro[k]
      counts[k] = counts[k] + 1
      state[k] = v
      check = check + state[k]
    end
  end
  for i = 1, 20 do
    local k, v = names[i], i
    local ok = pcall(function() ro[k] = v end)
    if not ok then refused = refused + 1 end
  end
  check = check + getn(log) + counts.opt5 + counts.missing
  rawset(user, "opt1", 1)
  check = check + cfg.opt1 + (rawget(user, "opt2") or 2)
  check = check - floor(check / 1000000007) * 1000000007
end
print(format("proxies check=%d refused=%d", check, refused))
