-- pcall, error and index handlers nested in each other and in coroutines
local ro = setmetatable({}, {__newindex = function(_, k) error("ro " .. tostring(k), 2) end,
                             __index = function(t, k) return k end})
local deep; deep = setmetatable({}, {__index = function(t, k) if k > 0 then return deep[k - 1] end error(k) end})
local function nest(n) if n == 0 then error({n}) end local ok, e = pcall(nest, n - 1) return ok, e end
for i = 1, 20 do
  pcall(function() ro[i] = i end)
  pcall(error, i, i - 10)
  print(pcall(function() return deep[i] end), nest(i), ro[i])
  local co = coroutine.wrap(function(a) local ok = pcall(coroutine.yield, a) error(ok) end)
  pcall(co, i)
  print(pcall(pcall, error, i), select and 1)
end
local r; r = setmetatable({}, {__index = function(_, k) return r[k] end})
print(pcall(function() return r.x end))
