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

-- a count hook sees the work of library functions that run long in one call
-- (the pattern matcher's steps, the table library's loops over a size set
-- with table.setn) as instructions: it fires, and a hook that raises ends them
local fired = 0
debug.sethook(function() fired = fired + 1 end, "", 1000)
string.find(string.rep("a", 300), ".-.-b")
debug.sethook()
print("find counted", fired > 100)

local function under_raising_hook(f)
  debug.sethook(function() error("stopped", 0) end, "", 100000)
  local ok, message = pcall(f)
  debug.sethook()
  return ok, message
end
local subject = string.rep("a", 100000)
print(under_raising_hook(function() return string.find(subject, ".-.-.-.-b") end))
print(under_raising_hook(function() return string.gsub(string.rep("(", 100000), "%b()", "") end))
print(under_raising_hook(function() for _ in string.gfind(subject, ".-.-.-b") do end end))
local needle = string.rep("a", 50000) .. "b"
print(under_raising_hook(function() return string.find(string.rep(subject, 40), needle, 1, true) end))
local huge = {}
table.setn(huge, 2 ^ 31 - 2)
print(under_raising_hook(function() table.sort(huge, tonumber) end))
print(under_raising_hook(function() table.foreachi(huge, math.randomseed) end))
print(under_raising_hook(function() table.insert(huge, 1, "x") end))
print(table.getn(huge), huge[1])
print(under_raising_hook(function() table.remove(huge, 1) end))
