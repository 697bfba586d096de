-- table.sort with comparators that are not strict orders: it finishes or
-- raises "invalid order function for sorting", never reads or writes outside
-- 1..n, and only ever permutes the elements

local SENTINEL = "sentinel"

local function multiset(t, n)
  local counts = {}
  for i = 1, n do
    local v = t[i]
    if v ~= nil then counts[v] = (counts[v] or 0) + 1 end
  end
  return counts
end

local function sameMultiset(a, b)
  for k, v in pairs(a) do if b[k] ~= v then return false end end
  for k, v in pairs(b) do if a[k] ~= v then return false end end
  return true
end

local function isSorted(t, n)
  for i = 2, n do if t[i] < t[i - 1] then return false end end
  return true
end

local shapes = {
  distinct = function(i, n) return i end,
  reversed = function(i, n) return n - i end,
  threes = function(i, n) return math.mod(i * 7, 3) end,
  constant = function(i, n) return 5 end,
  scattered = function(i, n) return math.mod(i * 7919, 101) end,
}
local shapeNames = {"distinct", "reversed", "threes", "constant", "scattered"}
local sizes = {}
for n = 1, 40 do table.insert(sizes, n) end
table.insert(sizes, 200)
table.insert(sizes, 1000)

-- runs every shape and size; returns finished, invalid-order errors, other
-- errors, broken permutations, touched sentinels, stray values seen, unsorted results
local function run(less, mustSort)
  local finished, invalid, other, broken, touched, stray, unsorted = 0, 0, 0, 0, 0, 0, 0
  for _, name in ipairs(shapeNames) do
    for _, n in ipairs(sizes) do
      local t = {}
      t[0] = SENTINEL
      for i = 1, n do t[i] = shapes[name](i, n) end
      t[n + 1] = SENTINEL
      table.setn(t, n)
      local before = multiset(t, n)
      local ok, m = pcall(table.sort, t, function(a, b)
        if type(a) ~= "number" or type(b) ~= "number" then stray = stray + 1; return false end
        return less(a, b)
      end)
      if ok then
        finished = finished + 1
        if mustSort and not isSorted(t, n) then unsorted = unsorted + 1 end
      elseif m == "invalid order function for sorting" then
        invalid = invalid + 1
      else
        other = other + 1
      end
      if not sameMultiset(before, multiset(t, n)) then broken = broken + 1 end
      if t[0] ~= SENTINEL or t[n + 1] ~= SENTINEL then touched = touched + 1 end
    end
  end
  return finished, invalid, other, broken, touched, stray, unsorted
end

local total = table.getn(shapeNames) * table.getn(sizes)
print("cases", total)

-- a strict order sorts everything
print("<", run(function(a, b) return a < b end, true))
print(">", run(function(a, b) return a > b end, false))

-- "always true" is caught in every partition step, so from 4 elements on
local finished, invalid = run(function() return true end)
print("true", finished, invalid)

-- the rest may finish or be caught; only the invariants are fixed
local function invariants(name, less)
  local finished, invalid, other, broken, touched, stray = run(less)
  print(name, finished + invalid == total, other, broken, touched, stray)
end
invariants("<=", function(a, b) return a <= b end)
invariants(">=", function(a, b) return a >= b end)
invariants("false", function() return false end)
math.randomseed(7)
invariants("random", function() return math.random(2) == 1 end)

-- a comparator that clears the array while the sort runs: no crash, no stray error
local t = {}
for i = 1, 100 do t[i] = 101 - i end
local calls = 0
local ok, m = pcall(table.sort, t, function(a, b)
  calls = calls + 1
  if calls == 50 then for k = 1, 100 do t[k] = nil end end
  return (a or 0) < (b or 0)
end)
print("cleared", ok or m == "invalid order function for sorting")

-- a comparator that grows the table: only 1..n is sorted
local g = {3, 1, 2}
table.sort(g, function(a, b)
  table.insert(g, 0)
  return a < b
end)
print("grown", g[1], g[2], g[3])

-- large inputs of awkward shapes finish and are sorted
local function large(name, make)
  local l = {}
  for i = 1, 20000 do l[i] = make(i) end
  table.sort(l)
  print(name, isSorted(l, 20000), l[1], l[20000])
end
large("ascending", function(i) return i end)
large("descending", function(i) return 20001 - i end)
large("equal", function(i) return 1 end)
large("organ", function(i) if i <= 10000 then return i else return 20001 - i end end)
large("sawtooth", function(i) return math.mod(i, 17) end)
