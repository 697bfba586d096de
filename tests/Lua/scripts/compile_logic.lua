-- and/or/not: the value each short-circuit produces, wherever it is stored

local function show(...)
  local out = {}
  for i = 1, arg.n do out[i] = tostring(arg[i]) end
  print(table.concat(out, " "))
end

-- mixed constants and tests that once produced the wrong value
show(((1 or false) and true) or false, (('hi' or true) and true) or true,
     ((nil and nil) or false) and true, not not (nil and 4))
local a = ((1 or false) and true) or false
local b = ((nil and nil) or false) and true
show(a, b)

-- the value of the operand that decided, never a boolean made up
local t, f, n = {}, false, nil
show(1 and 2, nil and 1, false and nil, 1 or 2, nil or false, false or nil)
show(n or f, f or n, n and f, f and n, t and "x", (t or "y") == t)
show(1 and nil or 3, nil and 1 or 3, 1 and false or 3, 1 and 2 or 3)
show((n or f) == false, (f or n) == nil)

-- into every kind of destination
local x, y
x = n or "default"; y = f and "never"
g_result = 0 and "zero is true"
local tab = {}
tab.k = n or f
tab[1] = 7 and 8
show(x, y, g_result, tab.k, tab[1])
local function id(v) return v end
show(id(n or 5), id(f and 5), id(not n), id(not 0))
local function ret(p, q) return p and q end
show(ret(1, 2), ret(nil, 2), ret(false, 2))

-- not always gives a boolean
show(not nil, not false, not 0, not "", not not t, not not n, not (1 == 2))
show(not n == f, not (n == f))

-- comparisons as values and as conditions
local i, j = 3, 4
show(i < j, i > j, i <= j, i >= j, i == j, i ~= j)
show(i < j and "lt" or "ge", i == 3 and j == 4, i == 3 and j == 5 or "else")
local c = i < j == true
show(c, (i < j) == (j > i))

-- conditions with constants, variables and calls
local count = 0
local function tick(v) count = count + 1; return v end
if tick(nil) or tick(false) or tick(1) then count = count + 10 end
if tick(1) and tick(nil) and tick(2) then count = count + 100 end
show(count)
if nil then show("nil is true") elseif false then show("false is true") else show("both false") end
while tick(false) do end
repeat until tick(1)
show(count)

-- evaluation stops at the deciding operand
local log = {}
local function note(v) table.insert(log, tostring(v)); return v end
local r = note(false) or note(nil) or note(0) or note(1)
show(r, table.concat(log, ","))
log = {}
r = note(1) and note(2) and note(nil) and note(3)
show(r, table.concat(log, ","))

-- long chains of one kind of jump: 20000 operands of `or' and `and', 20000
-- branches of `elseif', 20000 `break's in one loop; each compiles in time
-- linear in its length and picks the right operand or branch
local function compile(body) return assert(loadstring("return function(v, n) " .. body .. " end"))() end
local chain = compile("return " .. string.rep("false or ", 20000) .. "v")
show(chain(7), chain(nil))
chain = compile("return " .. string.rep("v and ", 20000) .. "8")
show(chain(true), chain(false))
local branches = {"if v == 0 then return 0"}
for i = 1, 20000 do table.insert(branches, " elseif v == " .. i .. " then return " .. i * 2) end
table.insert(branches, " else return -1 end")
chain = compile(table.concat(branches))
show(chain(0), chain(1), chain(20000), chain(20001))
chain = compile("while true do n = n + 1 " .. string.rep("if n > v then break end ", 20000) .. "end return n")
show(chain(5, 0))
