-- coroutines: which resumes are refused, where yields are refused, and
-- what a suspended coroutine keeps

-- resuming a running, a normal (resuming another) and a dead coroutine
local co
co = coroutine.create(function()
  print("self", coroutine.resume(co))
  local inner = coroutine.create(function() return coroutine.resume(co) end)
  print("outer from inner", coroutine.resume(inner))
  return "done"
end)
print(coroutine.resume(co))
print(coroutine.resume(co))
print(coroutine.status(co))

-- the main program is not a coroutine
print(pcall(coroutine.yield, 1))

-- yields across C calls are refused; the coroutine goes on
local boundaries = coroutine.create(function()
  local results = {}
  local ok, m = pcall(coroutine.yield, "in pcall")
  table.insert(results, m)
  local t = setmetatable({}, {__index = function() return coroutine.yield("in __index") end})
  ok, m = pcall(function() return t.x end)
  table.insert(results, m)
  ok, m = pcall(table.foreach, {1}, function() coroutine.yield("in foreach") end)
  table.insert(results, m)
  ok, m = pcall(string.gsub, "a", "a", function() coroutine.yield("in gsub") end)
  table.insert(results, m)
  for i = 1, table.getn(results) do results[i] = string.gsub(results[i], "^[^:]*:%d+: ", "") end
  coroutine.yield(table.concat(results, "|"))
  return "still alive"
end)
print(coroutine.resume(boundaries))
print(coroutine.resume(boundaries))
print(coroutine.resume(boundaries))

-- yields from nested Lua calls, tail calls and the body of a generic for
local function producer(n)
  local function deep(k) if k == 0 then return coroutine.yield("deep") end return deep(k - 1) end
  for i = 1, n do
    local got = coroutine.yield(i)
    if got then coroutine.yield("got " .. got) end
  end
  return deep(50)
end
local p = coroutine.wrap(producer)
print(p(2), p(), p("x"), p(), p("back"))
local squares = {}
for v in coroutine.wrap(function() for i = 1, 5 do coroutine.yield(i * i) end end) do
  table.insert(squares, v)
end
print(table.concat(squares, " "))

-- locals and upvalues of a suspended coroutine stay alive across collections
local holder = coroutine.wrap(function()
  local kept = {}
  for i = 1, 100 do kept[i] = {i} end
  local function sum() local s = 0 for i = 1, 100 do s = s + kept[i][1] end return s end
  coroutine.yield()
  collectgarbage()
  coroutine.yield(sum())
  return sum()
end)
holder()
local garbage = {}
for i = 1, 1000 do garbage[i] = {i} end
garbage = nil
collectgarbage()
print(holder(), holder())

-- an error kills the coroutine; its message goes to the resumer
local failing = coroutine.create(function(x) coroutine.yield(x) error({code = x}) end)
print(coroutine.resume(failing, 7))
local ok, err = coroutine.resume(failing)
print(ok, type(err), err.code, coroutine.status(failing), coroutine.resume(failing))

-- a line hook inside a wrapped coroutine, resumed twice through pcall
local lines = 0
local hooked = coroutine.wrap(function()
  debug.sethook(function() lines = lines + 1 end, "l")
  coroutine.yield(1)
  coroutine.yield(2)
  debug.sethook()
  return 3
end)
print(pcall(hooked), pcall(hooked), pcall(hooked), lines > 0)
print(pcall(hooked))

-- many coroutines, each with its own stack
local all = {}
for i = 1, 200 do
  all[i] = coroutine.create(function(a) local b = coroutine.yield(a * 2) return a + b end)
end
local total = 0
for i = 1, 200 do local _, v = coroutine.resume(all[i], i) total = total + v end
for i = 1, 200 do local _, v = coroutine.resume(all[i], 1) total = total + v end
print(total)

-- many values each way, and the limits of one resume: 2048 slots on each side, as
-- for a C function (unpack gives at most 2047)
local function list(n) local t = {} for i = 1, n do t[i] = i end return t end
local function count(ok, ...) return ok, arg.n, arg[arg.n] end
local echo = coroutine.create(function(...)
  local got = arg
  while true do got = {coroutine.yield(unpack(got))} end
end)
print(count(coroutine.resume(echo, unpack(list(1000)))))
print(count(coroutine.resume(echo, unpack(list(30)))))
print(pcall(coroutine.resume, echo, unpack(list(2047))))
print(pcall(coroutine.resume, echo, 1, 2))
print(count(coroutine.resume(echo, 1)))
print(count(coroutine.resume(echo)))
local wrapped = coroutine.wrap(function(...) local got = arg while true do got = {coroutine.yield(unpack(got))} end end)
print(count(true, wrapped(unpack(list(2047)))))
print(count(true, wrapped(unpack(list(3)))))

-- call and return hooks see every call of yield, however the coroutine is resumed
local events = {}
local hooked = coroutine.wrap(function(a)
  debug.sethook(function(e) events[e] = (events[e] or 0) + 1 end, "cr")
  for i = 1, 3 do a = coroutine.yield(a + i) end
  debug.sethook()
  return a
end)
print(hooked(10), hooked(20), hooked(30), hooked(40), events.call, events["return"])
