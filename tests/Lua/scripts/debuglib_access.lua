-- getinfo by level, locals and upvalues at the edges of their ranges

local function strip(m) return (string.gsub(m, "^[^:]*:%d+: ", "")) end
local function count(...) return arg.n end

-- level 0 is getinfo itself, 1 its caller; levels past the stack give nil
local function probe()
  local self0 = debug.getinfo(0, "nS")
  local self1 = debug.getinfo(1, "nf")
  return self0.what, self0.name, self1.name, self1.func == probe
end
print(probe())
print(debug.getinfo(1000), debug.getinfo(-1), debug.getinfo(10 ^ 300), debug.getinfo("1", "S") ~= nil)

-- options are checked for levels and functions alike; ">" is not an option
for _, opt in ipairs({">", ">S", "Sx", "fl "}) do
  local ok1, m1 = pcall(function() return debug.getinfo(1, opt) end)
  local ok2, m2 = pcall(function() return debug.getinfo(print, opt) end)
  print(string.format("%q", opt), ok1, strip(m1), ok2, strip(m2))
end

-- "f" with other options: func is the function, whatever the order
local info = debug.getinfo(probe, "Sfu")
print(info.func == probe, info.what, info.nups)
info = debug.getinfo(1, "fS")
print(type(info.func), info.what)

-- upvalue indices outside 1..n give nothing, for reading and for writing
local up1, up2 = "one", "two"
local function closure() return up1, up2 end
for _, i in ipairs({-1, 0, 1, 2, 3}) do
  print(i, count(debug.getupvalue(closure, i)), count(debug.setupvalue(closure, i, "v" .. i)))
end
print(up1, up2)

-- setlocal takes the third argument even when more are given
local function setter()
  local target = "old"
  print(debug.setlocal(1, 1, "new", "ignored"), target)
  print(debug.setlocal(1, 1, nil), target)
end
setter()

-- getlocal of a level that is a C function: no locals
print(pcall(function()
  return table.foreach({1}, function() return (debug.getlocal(2, 1)) or "none" end)
end))

-- levels are whole numbers: fractions are cut, huge values are out of range
local function levels()
  local here = "here"
  local n1 = debug.getlocal(1.7, 1)
  local ok, m = pcall(debug.getlocal, 10 ^ 300, 1)
  return n1, ok, strip(m)
end
print(levels())
