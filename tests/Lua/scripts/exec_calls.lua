-- calls and returns: argument adjustment, Lua 5.0's arg table, __call,
-- tail calls, deep recursion and stack growth with open upvalues

local function show(...)
  local out = {}
  for i = 1, arg.n do out[i] = tostring(arg[i]) end
  return arg.n .. ":" .. table.concat(out, ",")
end

-- missing arguments are nil, extra ones dropped for fixed parameters
local function three(a, b, c) return a, b, c end
print(show(three()), show(three(1)), show(three(1, 2, 3, 4, 5)))

-- the arg table follows the fixed parameters and counts nils
local function mixed(a, ...) return a, arg.n, arg[1], arg[arg.n] end
print(mixed())
print(mixed(1))
print(mixed(1, nil, nil))
print(mixed(1, 2, 3, 4))
local many = {}
for i = 1, 300 do many[i] = i end
print(show(unpack(many)) == show(unpack(many)), mixed(unpack(many)))

-- results are adjusted to what the caller wants
local function none() end
local function two() return 1, 2 end
local x, y, z = two()
print(x, y, z, (two()), show(two(), two()), show(none()), show((none())))
local t = {two(), two(), two()}
print(table.getn(t), t[1], t[2], t[3], t[4])

-- __call: the called value comes first, the arguments follow
local callable = setmetatable({name = "obj"}, {__call = function(self, a, b) return self.name, a, b end})
print(callable(1, 2))
print(pcall(callable, "p"))
local function tail_to_callable() return callable("tail") end
print(tail_to_callable())
-- a __call that is not a function is not used
local bad = setmetatable({}, {__call = callable})
print(pcall(function() return bad() end))

-- tail calls do not grow the stack, plain calls do until "stack overflow"
local function count_down(n) if n == 0 then return "bottom" end return count_down(n - 1) end
print(count_down(200000))
local function deep(n) if n == 0 then return 0 end return 1 + deep(n - 1) end
print(deep(4000))
local ok, m = pcall(deep, 10000000)
print(ok, string.gsub(m, "^.-:%d+: ", ""))
-- the state is fine afterwards
print(deep(100))

-- the stack is reallocated under open upvalues and still seen by closures
local getters = {}
local lists = {}
for k = 0, 39 do lists[k] = {} for i = 1, k do lists[k][i] = i end end
local function grow(n, ...)
  local here = n
  getters[n] = function() return here, arg.n end
  if n < 300 then grow(n + 1, unpack(lists[math.mod(n, 40)])) end
  here = here * 2
end
grow(1)
print(getters[1]())
print(getters[150]())
print(getters[300]())

-- methods and self
local obj = {v = 5}
function obj:get(k) return self.v * k end
print(obj:get(2), obj.get(obj, 3), pcall(obj.get, nil, 1))

-- a C function called from Lua, calling Lua, calling C
print(pcall(table.foreach, {10, 20}, function(k, v) return string.rep("=", v / 10) end))
