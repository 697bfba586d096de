local function counter(start)
  local n = start
  return function(step) n = n + (step or 1) return n end, function() return n end
end
local inc, get = counter(10)
inc() inc(5)
local fs = {}
for i = 1, 3 do local j = i fs[i] = function() return j * get() end end
return fs[1]() + fs[3]()
