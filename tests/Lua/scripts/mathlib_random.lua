-- math.random's three forms, its argument errors, and integer arguments of
-- random and ldexp that are huge or not numbers

local huge = 2 ^ 1000 -- numerals take no exponent

local function strip(m) return (string.gsub(m, "^[^:]*:%d+: ", "")) end
local function try(f)
  local ok, m = pcall(f)
  if ok then return "ok" end
  return strip(m)
end

-- the same seed gives the same sequence
math.randomseed(42)
local first = {}
for i = 1, 10 do first[i] = math.random() end
math.randomseed(42)
local same = true
for i = 1, 10 do if math.random() ~= first[i] then same = false end end
print("reproducible", same)

-- draws stay in their interval, are integers, and reach every value
local function draws(lo, hi, ...)
  local seen, distinct, bad = {}, 0, 0
  for i = 1, 3000 do
    local r = math.random(unpack(arg))
    if r < lo or r > hi or math.floor(r) ~= r then bad = bad + 1 end
    if not seen[r] then seen[r] = true; distinct = distinct + 1 end
  end
  return bad, distinct
end
local unitBad = 0
for i = 1, 3000 do
  local r = math.random()
  if r < 0 or r >= 1 then unitBad = unitBad + 1 end
end
print("[0,1)", unitBad)
print("[1,6]", draws(1, 6, 6))
print("[-3,3]", draws(-3, 3, -3, 3))
print("[5,5]", draws(5, 5, 5, 5))
print("[1,1]", draws(1, 1, 1))
-- the width of the widest interval does not overflow
local wideBad = draws(-2147483648, 2147483647, -2147483648, 2147483647)
print("wide", wideBad)
-- limits beyond the int range are saturated to it
print("huge", (draws(1, 2147483647, 1, huge)), (draws(-2147483648, 0, -huge, 0)))

-- errors
print(try(function() return math.random(0) end))
print(try(function() return math.random(-5) end))
print(try(function() return math.random(3, 2) end))
print(try(function() return math.random(1, 2, 3) end))
print(try(function() return math.random("x") end))
print(try(function() return math.random(1, {}) end))
print(try(function() math.randomseed() end))
print(try(function() math.randomseed("seed") end))

-- ldexp saturates its exponent
print(math.ldexp(1, huge) == 1 / 0, math.ldexp(1, -huge) == 0, math.ldexp(3, 0 / 0))

-- min and max over several arguments; deg and rad
print(math.min(3, 1, 2), math.max(3, 1, 2), math.min(5), math.max(-1, -5), math.min(2, "1"))
print(try(function() return math.min() end), try(function() return math.max(1, nil) end))
print(math.deg(math.pi), math.rad(180) == math.pi, math.deg(math.rad(33)), math.rad(0))
