local gen = coroutine.wrap(function(a, b)
  local c = coroutine.yield(a + b)
  local d, e = coroutine.yield(c * 2)
  return d + e
end)
print(gen(1, 2), gen(10), gen(3, 4))
local co = coroutine.create(function(...)
  for i = 1, arg.n do coroutine.yield(arg[i]) end
  error("done")
end)
while true do
  local ok, v = coroutine.resume(co, "x", "y")
  if not ok then print("error", v) break end
  print(coroutine.status(co), v)
end
print(coroutine.resume(co))
