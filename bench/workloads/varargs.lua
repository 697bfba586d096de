-- varargs: functions of variable arguments as helper libraries write them:
-- the implicit arg table of a vararg function and its n field, unpack of
-- argument lists, forwarding arguments through wrappers, string.format
-- called with unpacked lists, and functions returning several values.
local unpack, getn, format, floor = unpack, table.getn, string.format, math.floor

local function sum(...)
  local s = 0
  for i = 1, arg.n do s = s + arg[i] end
  return s
end

local function count_nils(...)
  local c = 0
  for i = 1, arg.n do if arg[i] == nil then c = c + 1 end end
  return c
end

local function pack(...) return arg end

local function wrap(f)
  return function(...) return f(unpack(arg, 1, arg.n)) end
end

local function minmax(...)
  local lo, hi = arg[1], arg[1]
  for i = 2, arg.n do
    local v = arg[i]
    if v < lo then lo = v end
    if v > hi then hi = v end
  end
  return lo, hi, arg.n
end

local function bind(f, a, b)
  return function(...) return f(a, b, unpack(arg)) end
end

local function map(f, ...)
  local out = {}
  for i = 1, arg.n do out[i] = f(arg[i]) end
  return unpack(out, 1, arg.n)
end

local wsum = wrap(sum)
local add10 = bind(sum, 4, 6)
local check = 0
for i = 1, 200000 do
  local a, b, c = i, i + 1, i - floor(i / 9) * 9
  check = check + sum(a, b, c) + wsum(a, b) + add10(c)
  check = check + count_nils(a, nil, b, nil)
  local t = pack(a, b, c, a + b)
  check = check + t.n + t[4]
  local lo, hi, n = minmax(c, a, b, 3, 7)
  check = check + lo + hi + n
  local x, y, z = map(function(v) return v * 2 end, a, b, c)
  check = check + x + y + z
  if i - floor(i / 50) * 50 == 0 then
    local s = format("%d:%d:%d:%s", unpack({ a, b, c, "x" }))
    check = check + string.len(s)
  end
  check = check - floor(check / 1000000007) * 1000000007
end
print(format("varargs check=%d", check))
