-- run-time error messages: which variable they name, and the limits that
-- end in errors

local function try(f, ...)
  local ok, m = pcall(f, unpack(arg))
  return (string.gsub(tostring(m), "^[^:]*:%d+: ", ""))
end

-- a value reached through a jump is not named after one of its sources
local a, b, c
print(try(function() (a and b or c)("", "") end))
print(try(function() (a or b)() end))
print(try(function() local x = a and b; x() end))
local f = function() end
print(try(function() (a and f or c)(); (a or c)() end))
-- names that are certain
print(try(function() undefined_global.field = 1 end))
print(try(function() local t = {inner = {}}; t.inner.deeper.x = 1 end))
print(try(function() local s = "text"; s:nomethod() end))
print(try(function() local t = {}; t:nomethod() end))
print(try(function() local t = {}; return t.a.b end))
print(try(function() local t = {1}; return t[1].x end))
-- upvalues and call results carry no name
print(try(function() return a.x end))
print(try(function() return f().x end))
print(try(function() return (f()) + 1 end))
-- after a conditional, a plain local still has its name
print(try(function(p) local v; if p then v = 1 end; return v + 1 end, false))

-- operations on the wrong types
print(try(function() return {} .. "x" end))
print(try(function() local t = {}; return "x" .. 1 .. t end))
print(try(function() return {} < {} end))
print(try(function() return 1 <= "1" end))
print(try(function() return print < print end))
print(try(function() for i = 1, 10, {} do end end))
print(try(function() local t = {} t[0/0] = 1 end))

-- an error handler that fails
print(xpcall(function() error("first") end, function(m) error("again") end))
print(xpcall(function() error("first") end, function(m) return "handled: " .. m end))
-- errors with non-string values keep them
local e = {}
print(select == nil, pcall(error, e) == false, ({pcall(error, e)})[2] == e)

-- the limits: C stack and string length
print(try(function() local t = setmetatable({}, {__index = function(t, k) return t[k] end}); return t.x end))
print(try(function() local mt = {} mt.__call = function(self) local r = self() return r end; setmetatable(mt, mt)(); end))
local big = string.rep("ab", 2^24)
print(try(function() return big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big ..
                         big .. big .. big .. big .. big .. big .. big .. big .. big .. big end))
print(string.len(big .. big))
