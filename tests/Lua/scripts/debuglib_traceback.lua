-- debug.traceback: main chunks, C levels, and where the long-stack elision starts;
-- each stack is built inside a coroutine so that its bottom is known

local function run(f, a)
  local co = coroutine.create(f)
  local ok, r = coroutine.resume(co, a)
  return r
end

-- a main chunk, and a C function between two Lua levels
local chunk = loadstring([[
local function callback() local t = debug.traceback("from the callback") result = t end
table.foreach({1}, callback)
local t = debug.traceback("main")
return t
]], "=chunk")
print(run(chunk))
print(result)

-- the line count of a traceback of n+1 nested calls, and whether it was shortened
local deep = loadstring([[
local M = {}
function M.deep(n)
  if n == 0 then local t = debug.traceback() return t end
  local t = M.deep(n - 1)
  return t
end
return M.deep
]], "=deep")()
local function shape(text)
  local levels, elided = 0, false
  for line in string.gfind(text, "\n\t([^\n]*)") do
    if line == "..." then elided = true else levels = levels + 1 end
  end
  return levels, elided
end
for _, n in ipairs({0, 10, 11, 20, 21, 22, 23, 40}) do
  local levels, elided = shape(run(deep, n))
  print(n + 1, levels, elided)
end

-- the elided text keeps the first eleven and the last ten levels
local text = run(deep, 22)
print((string.gsub(text, "\n\tdeep:4: in function `deep'", " +")))

-- the message may be a number; other values come back as they are
local t = {}
print(run(function() return debug.traceback(12.5) end) ~= nil)
print(run(function() return debug.traceback(t) end) == t, run(function() return debug.traceback(false) end))

-- _TRACEBACK is the same kind of function and serves as an xpcall handler
print(type(_TRACEBACK))
local handler = run(loadstring([[
local ok, m = xpcall(function() error("oops", 0) end, _TRACEBACK)
return m
]], "=handler"))
print(handler)
