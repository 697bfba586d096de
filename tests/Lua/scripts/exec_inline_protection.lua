-- pcall, error and the __index/__newindex handlers that the virtual machine runs
-- in its own activation: results, levels, upvalues, nesting, the limits of C-level
-- calls, coroutines, hooks and tracebacks must be what the C-level calls give.
local a, b, c = pcall(error, "x"); print(a, b, c)
local d = pcall(error, "x"); print(d)
local get
print(pcall(function() local v = 10; get = function() return v end; error("e") end)); print(get())
local t = setmetatable({}, {__index = function(t, k) return k * 2 end}); print(t[21])
local co = coroutine.create(function() local u = setmetatable({}, {__index = function(_, k) return coroutine.yield(k) end}); return u.x end)
print(coroutine.resume(co))
local r; r = setmetatable({}, {__index = function(_, k) return r[k] end})
print(pcall(function() return r.x end))
local w; w = setmetatable({}, {__newindex = function(_, k, v) w[k] = v end})
print(pcall(function() w.x = 1 end))
local function f(n) if n == 0 then error("x") end local ok, e = pcall(f, n - 1); return ok, e end
print(f(10))
local function g(n) local ok, e = pcall(g, n + 1) if not ok then return n, e end return ok, e end
print(g(1))
print(pcall(function() local function rr() return 1 + rr() end return rr() end))
print(pcall(function() local function rr() return 1 + rr() end return rr() end))
print(xpcall(function() error("xp") end, function(m) local ok, e = pcall(error, "in handler"); return m .. "|" .. tostring(e) end))
print(pcall(function() return debug.traceback("tb") end))
print(pcall(error, nil))
print(pcall(table.foreach, {1}, error))
print(pcall(string.gsub, "x", "x", error))
local vf = function(...) return arg[1] .. "?" end
local tv = setmetatable({}, {__index = function(t, k) return vf(k) end}); print(tv.hi)
local tv2 = setmetatable({}, {__index = vf}); print(pcall(function() return tv2.hi end))
local e2 = setmetatable({}, {__index = function(t, k) error("no " .. k, 2) end})
print(pcall(function() return e2.key end))
print(pcall(function() local x = e2.key2 end))
local calls = {}
debug.sethook(function(ev) table.insert(calls, ev) end, "cr")
pcall(function() return 1 end)
debug.sethook()
print(table.getn(calls), table.concat(calls, ","))
print(pcall(function() debug.sethook(function(ev) table.insert(calls, ev) end, "r"); return 5 end))
debug.sethook()
print(table.getn(calls))
local cw = coroutine.wrap(function() for i = 1, 3 do local ok, m = pcall(error, i); coroutine.yield(m) end end)
print(cw(), cw(), cw())
local co2 = coroutine.create(function() pcall(function() error("in co") end); error("out co") end)
print(coroutine.resume(co2))
print(pcall(coroutine.wrap(function() error("wrapped") end)))
local s = setmetatable({}, {__index = function(t, k) return function(self, a) return k .. a end end})
print(s:meth("!"))
_G.undefinedGlobalCheck = nil
setmetatable(_G, {__index = function(_, k) return "G:" .. k end, __newindex = function(_, k, v) rawset(_G, k, v .. "#") end})
print(someGlobal); newGlobal = "v"; print(rawget(_G, "newGlobal"))
setmetatable(_G, nil)
local depth = 0
local deep = setmetatable({}, {__index = function(t, k) depth = depth + 1; if depth < 150 then return t[k] end return depth end})
print(deep.z)
print(select == nil, pcall(pcall, pcall, error, "triple"))
print(pcall(function(...) error(arg.n) end, 1, 2, 3))
for i = 1, 3 do print(pcall(function() if i == 2 then error("two") end return i end)) end
print(pcall(setmetatable({}, {__call = function(self, a) error("callm " .. a) end}), "A"))
print(pcall(setmetatable({}, {__call = function(self, a) return "ok " .. a end}), "B"))
