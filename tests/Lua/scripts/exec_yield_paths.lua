-- coroutine.yield as the virtual machine runs it: values both ways, the places
-- where a yield is refused, hooks, and generators nested in generic for loops.
print(pcall(coroutine.yield, 1))
print(pcall(function() coroutine.yield(1) end))
local co = coroutine.create(function(a, b)
  print("start", a, b)
  local c, d = coroutine.yield()
  print("got", c, d)
  local x = {coroutine.yield(unpack({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}))}
  print("x", table.getn(x), x[1], x[table.getn(x)])
  print(pcall(function() coroutine.yield("in pcall") end))
  local t = setmetatable({}, {__index = function(_, k) return coroutine.yield(k) end})
  print(pcall(function() return t.key end))
  local r = coroutine.yield(coroutine.status(co))
  return "done", r
end)
print(coroutine.resume(co, "A", "B"))
print(coroutine.status(co))
print(coroutine.resume(co, "C", "D"))
print(coroutine.resume(co, unpack({11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22})))
print(coroutine.resume(co, "R"))
print(coroutine.resume(co, "R2"))
print(coroutine.status(co), coroutine.resume(co))
local events = {}
local co2 = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end)
debug.sethook(function(e) table.insert(events, e) end, "cr")
local a = co2()
debug.sethook()
print(a, table.getn(events) > 0, co2(), co2(), co2())
local function gen(n) return coroutine.wrap(function() for i = 1, n do coroutine.yield(i, i * i) end end) end
local s = 0
for i, sq in gen(100) do s = s + i + sq end
print(s)
local nest = coroutine.wrap(function() local inner = gen(3); for v in inner do coroutine.yield(v * 10) end end)
print(nest(), nest(), nest(), nest())
