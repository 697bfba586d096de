-- Arithmetic and comparisons with a number constant, equality with a
-- constant and indexing with a string constant run in specialized forms:
-- plain numbers and tables take the fast paths, everything else (strings
-- that convert, metamethods, errors) must behave as the generic forms do,
-- with the operands in their order.
local log = {}
local function note(...) table.insert(log, table.concat(arg, " ")) end
local mt = {
  __add = function(a, b) note("add", type(a), type(b)) return "sum" end,
  __sub = function(a, b) note("sub", type(a), type(b)) return "difference" end,
  __mul = function(a, b) note("mul", type(a), type(b)) return "product" end,
  __div = function(a, b) note("div", type(a), type(b)) return "quotient" end,
  __lt = function(a, b) note("lt", type(a), type(b)) return true end,
  __le = function(a, b) note("le", type(a), type(b)) return false end,
}
local obj = setmetatable({}, mt)
local x, s = 7, "10"
print(x + 1, x - 1, x * 2, x / 2, 1 + x, 1 - x, 2 * x, 1 / x)
print(s + 1, s - 1, s * 2, s / 4, 1 + s, 1 - s, 2 * s, 100 / s)
print(obj + 1, obj - 1, obj * 2, obj / 2, 1 + obj, 1 - obj, 2 * obj, 1 / obj)
print(table.concat(log, ", "))
log = {}
local y, t = 3, "4"
print(x + y, x - y, x * y, x / y, x + t, t - x, t * t, x / t)
print(obj + y, y - obj, obj * obj, t / obj)
print(table.concat(log, ", "))
log = {}
print(x < 8, x < 7, x <= 7, x <= 6, 8 < x, 7 < x, 7 <= x, 8 <= x)
print(x > 6, x >= 8, 6 > x, 8 >= x)
print(pcall(function() return obj < 1 end), pcall(function() return 1 <= obj end))
print(table.concat(log, ", "))
print(pcall(function() return {} + 1 end))
print(pcall(function() return 2 - {} end))
print(pcall(function() return {} < 1 end))
print(pcall(function() return 1 <= "x" end))
print(pcall(function() local t = {} return t.count + 1 end))
print(pcall(function() local t = {} return 1 < t.size end))
-- equality with constants of every kind
local values = {1, 0, "a", "b", true, false, {}, print}
for i = 1, 8 do
  local v = values[i]
  io.write(tostring(v == 1), tostring(v == "a"), tostring(v == true), tostring(v == false),
    tostring(v == nil), tostring(v ~= 0), " ")
end
print()
local none
print(none == nil, none ~= nil, none == false)
local eqmt = {__eq = function() note("eq") return true end}
local e1 = setmetatable({}, eqmt)
print(e1 == 1, e1 == "a", e1 ~= nil, table.getn(log))
-- fields and methods with string constants
local proto = {greet = function(self, who) return "hello " .. who .. " from " .. self.name end}
local inst = setmetatable({name = "inst"}, {__index = proto})
print(inst.name, inst.missing, inst:greet("you"))
local fallback = setmetatable({}, {__index = function(t, k) return "computed " .. k end})
print(fallback.anything, rawget(fallback, "anything"))
local stored = {}
local guarded = setmetatable({}, {__newindex = function(t, k, v) stored[k] = v end})
guarded.field = 42
print(rawget(guarded, "field"), stored.field)
local holes = {field = 1}
holes.field = nil
holes.field = 2
print(holes.field)
print(pcall(function() local n = nil return n.field end))
print(pcall(function() local n = 5 n.field = 1 end))
print(pcall(function() local t = {} return t.inner.deep end))
print(pcall(function() return undefinedGlobal.field end))
print(pcall(function() local str = "text" return str:upper() end))
-- precompiled code keeps all of it
local function sample(v)
  if v == "x" then return "an x" end
  if v < 10 then return v * 2 + 1, v.field end
  return v - 1
end
local copy = loadstring(string.dump(sample))
print(pcall(copy, 3))
print(copy(20), copy("x") , string.dump(copy) == string.dump(sample))
