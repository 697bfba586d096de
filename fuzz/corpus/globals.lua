local env = setmetatable({}, {__index = _G})
local f = loadstring("y = 10; return x or 'none'")
setfenv(f, env)
print(f(), env.y, rawget(_G, "y"), getfenv(f) == env, getfenv(0) == _G)
_G.newglobal = 1
for k, v in pairs({tostring, tonumber, type, next, ipairs}) do print(k, type(v)) end
print(tonumber("10"), tonumber("ff", 16), tonumber("z"), tonumber(" 5"), tonumber("5."), tostring(nil))
print(type(print), type(nil), type({}), type("s"), type(2), type(true), type(coroutine.create(function() end)))
print(gcinfo(), _VERSION, math.floor(-3.5), math.max(1, 5, 3), math.mod(7, 3), math.pi, math.huge)
