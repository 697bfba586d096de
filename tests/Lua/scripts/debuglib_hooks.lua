-- hooks belong to the thread that set them; event names; hooks across yields

-- a hook set inside a coroutine is that coroutine's only
local co = coroutine.create(function()
  debug.sethook(function() end, "l", 3)
  local h, mask, count = debug.gethook()
  coroutine.yield(type(h), mask, count)
  h, mask, count = debug.gethook()
  coroutine.yield(type(h), mask, count)
  debug.sethook()
  return debug.gethook()
end)
print(coroutine.resume(co))
print(debug.gethook())
print(coroutine.resume(co))
print(coroutine.resume(co))

-- the main thread's hook does not fire inside a coroutine without one
local seen = {}
debug.sethook(function(e) seen[e] = (seen[e] or 0) + 1 end, "c")
local inner = coroutine.wrap(function() local function f() end f() f() return "inner done" end)
local calls_before = seen.call or 0
local result = inner()
local calls_after = seen.call
debug.sethook()
-- only the call of the wrapping function, made on the main thread, was counted
print(result, calls_after - calls_before)

-- a line hook inside a wrapped coroutine keeps working across yields
local lines = 0
local wrapped = coroutine.wrap(function()
  debug.sethook(function(e, l) lines = lines + 1 end, "l")
  coroutine.yield(1)
  coroutine.yield(2)
  debug.sethook()
  return 3
end)
print(pcall(wrapped))
print(pcall(wrapped))
print(pcall(wrapped))
print(lines > 0)

-- every event name a hook can see, with the line only for line events
local names = {}
local code = loadstring([[
local function callee() return 1 end
local function tailer() return callee() end
tailer()
]], "=events")
debug.sethook(function(e, l)
  local key = e .. (l and ":line" or ":nil")
  names[key] = true
end, "crl", 1)
code()
debug.sethook()
local list = {}
for k in pairs(names) do table.insert(list, k) end
table.sort(list)
print(table.concat(list, " "))

-- a hook that errors in a coroutine ends that coroutine only
local bad = coroutine.create(function()
  debug.sethook(function() error("hook failed", 0) end, "", 5)
  local i = 0
  while true do i = i + 1 end
end)
print(coroutine.resume(bad))
print(coroutine.status(bad), debug.gethook())
