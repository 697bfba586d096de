-- scopes, loops and closures as Lua 5.0 compiles them

-- repeat: the body's locals are gone in the condition
stop = true
local rounds = 0
repeat
  local stop = false
  rounds = rounds + 1
until stop
print("repeat", rounds)

-- closures made in a loop body that ends with break or continues
local fns = {}
for i = 1, 5 do
  local v = i * 10
  fns[i] = function() return v end
  if i == 3 then break end
end
print("break in for", fns[1](), fns[2](), fns[3](), fns[4])

-- a break leaves the loop: captured loop variables and body locals are closed
fns = {}
for i = 1, 10 do
  if i == 3 then break end
  fns[i] = function() return i end
end
local r1, r2, r3 = "x", "y", "z"   -- these reuse the loop's registers
print("break closes loop variables", fns[1](), fns[2]())
fns = {}
local k = 0
while true do
  k = k + 1
  local mine = "w" .. k
  fns[k] = function() return mine end
  if k == 2 then break end
end
local o1, o2, o3 = "x", "y", "z"
print("break closes body locals", fns[1](), fns[2]())

-- nested loops: break leaves only the inner one
local pairsSeen = {}
for a = 1, 3 do
  for b = 1, 3 do
    if b > a then break end
    table.insert(pairsSeen, a .. b)
  end
end
print("nested break", table.concat(pairsSeen, " "))

-- a closure over the loop variables of a generic for sees them shared
fns = {}
for key, value in pairs({one = 1}) do
  fns[1] = function() return key, value end
end
print("generic for shared", fns[1]())

-- locals declared in a block end with it, also for closures
local getters = {}
do
  local hidden = "inside"
  getters.hidden = function() return hidden end
  hidden = "changed"
end
print("do block", getters.hidden(), hidden)

-- local function: recursion through its own name; a shadowing local after it
local function countdown(n) if n == 0 then return "done" end return countdown(n - 1) end
print("local function", countdown(5))
local function outer() return "outer" end
local function outer2() return outer() end
local outer = function() return "shadow" end
print("captured before shadowing", outer2(), outer())

-- multiple assignment: all expressions first, then the stores
local p, q, r = 1, 2, 3
p, q, r = r, p, q
print("rotate", p, q, r)
local tab, idx = {}, 1
idx, tab[idx] = idx + 1, "first"
print("index read before store", idx, tab[1], tab[2])
local u = {}
local w = u
w, w.field = {}, "set"
print("table read before store", u.field, w.field)
u, w = {}, nil
w = u
w.field, w = "set", {}
print("table copied before store", u.field, w.field)

-- upvalues shared between sibling closures and the enclosing function
local function make()
  local n = 0
  local function inc() n = n + 1 return n end
  local function get() return n end
  inc(); inc()
  return inc, get, n
end
local inc, get, seen = make()
inc()
print("shared upvalue", get(), seen)

-- deep upvalue chains pass through every intermediate function
local level0 = "zero"
local function f1()
  return function()
    return function() return level0 end
  end
end
level0 = "late"
print("three levels", f1()()())

-- for bounds are evaluated once
local visits = 0
local limit = 3
for i = 1, limit do limit = 1; visits = visits + 1 end
print("bounds once", visits)
