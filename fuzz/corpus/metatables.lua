local Vec = {}
Vec.__index = Vec
Vec.__add = function(a, b) return setmetatable({x = a.x + b.x, y = a.y + b.y}, Vec) end
Vec.__eq = function(a, b) return a.x == b.x and a.y == b.y end
Vec.__lt = function(a, b) return a.x < b.x end
Vec.__le = function(a, b) return a.x <= b.x end
Vec.__concat = function(a, b) return tostring(a) .. "|" .. tostring(b) end
Vec.__call = function(self, k) return self[k] end
Vec.__tostring = function(v) return "(" .. v.x .. "," .. v.y .. ")" end
function Vec.new(x, y) return setmetatable({x = x, y = y}, Vec) end
local a, b = Vec.new(1, 2), Vec.new(3, 4)
local c = a + b
print(tostring(c), c == Vec.new(4, 6), a < b, a <= b, a("x"), a .. b)
local proxy = setmetatable({}, {__index = function(t, k) return k .. "!" end,
  __newindex = function(t, k, v) rawset(t, k, v * 2) end})
proxy.n = 21
print(proxy.n, proxy.missing, getmetatable("x"), rawget(proxy, "n"))
