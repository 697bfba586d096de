-- metamethods beyond the basics: chains and their limits, equality and
-- order rules, the operands each metamethod receives

-- a table that is its own __newindex, under a metatable with a function
local log = {}
local grand = {__newindex = function(t, k, v) table.insert(log, k .. "=" .. v) rawset(t, k, v) end}
local parent = setmetatable({}, grand)
rawset(parent, "__newindex", parent)
local child = setmetatable({}, parent)
child.foo = 10
for i = 1, 40 do child["k" .. i] = i end -- parent grows while the chain runs
print(rawget(child, "foo"), rawget(parent, "foo"), rawget(parent, "k40"), table.getn(log), log[1], log[41])

-- __index chains: tables and functions mixed, 100 levels at most
local function chain(n, last)
  local t = last
  for i = 1, n do t = setmetatable({}, {__index = t}) end
  return t
end
print(chain(99, {x = "found"}).x, pcall(function() return chain(120, {x = 1}).x end))
local selfish = {}
setmetatable(selfish, {__index = selfish, __newindex = selfish})
print(pcall(function() return selfish.x end))
print(pcall(function() selfish.x = 1 end))
local counted = setmetatable({}, {__index = function(t, k) return k .. "!" end})
print(chain(10, counted).key)

-- __eq: only for two tables (or two userdata) with the same metamethod
local eqcalls = 0
local function alwaysEqual() eqcalls = eqcalls + 1 return true end
local mtA = {__eq = alwaysEqual}
local mtB = {__eq = alwaysEqual}
local mtC = {__eq = function() return true end}
local a1, a2 = setmetatable({}, mtA), setmetatable({}, mtA)
local b1, c1 = setmetatable({}, mtB), setmetatable({}, mtC)
print(a1 == a2, a1 == b1, a1 == c1, a1 ~= a2, a1 == {}, a1 == 1, eqcalls)
print(a1 == a1, eqcalls) -- identical values never ask

-- __lt and __le; without __le, a <= b is not (b < a)
local order = {__lt = function(a, b) return a.v < b.v end}
local function v(n) return setmetatable({v = n}, order) end
print(v(1) < v(2), v(2) < v(1), v(1) <= v(1), v(2) <= v(1), v(1) > v(0), v(1) >= v(2))
local withle = {__lt = order.__lt, __le = function(a, b) return "le" end}
local w1, w2 = setmetatable({v = 1}, withle), setmetatable({v = 2}, withle)
print(w2 <= w1, w1 >= w2)
print(pcall(function() return v(1) < setmetatable({v = 2}, {__lt = order.__lt}) end))
print(pcall(function() return v(1) < 1 end))

-- __concat gets the operands unconverted, whichever side is the table
local cat = setmetatable({}, {__concat = function(a, b)
  local function show(x) if type(x) == "table" then return "T" end return type(x) .. ":" .. x end
  return "(" .. show(a) .. "," .. show(b) .. ")"
end})
print(4 .. cat, cat .. 4.5, "s" .. cat, 1 .. 2 .. cat, cat .. "a" .. "b")

-- __unm gets the operand and nil; arithmetic converts numeric strings first
local neg = setmetatable({}, {__unm = function(a, b) return "unm:" .. type(a) .. ":" .. type(b) end})
print(-neg, -"2", "10" + 5, "3" * "4", "14 " / 7)
print(pcall(function() return -{} end))

-- metamethods run with their own errors and may nest
local deepmt = {}
deepmt.__index = function(t, k) if k > 0 then return t[k - 1] + 1 end return 0 end
local counter = setmetatable({}, deepmt)
print(counter[50], pcall(function() return counter[1000] end))
