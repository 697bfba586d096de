-- the virtual machine: loops, constructors, closures over loop locals,
-- logic operators and assignment order

-- numeric for: numeric strings as bounds convert, the body may change the counter
local out = {}
for i = "1", "3" do table.insert(out, i) end
for i = 1, 5, "2" do table.insert(out, i) end
print(table.concat(out, " "), type(out[1]))
print(pcall(function() for i = 1, "x" do end end))

-- generic for over a table directly (Lua 5.0 compatibility: the loop uses next)
local keys = {}
for k, v in {a = 1} do table.insert(keys, k .. "=" .. v) end
print(table.concat(keys))
-- a generator that returns more values than there are variables, and fewer
local function gen(s, c) if c < 3 then return c + 1, "x", "extra" end end
for a, b, c in gen, nil, 0 do print(a, b, c) end
for a in gen, nil, 1 do print(a) end

-- constructors: more items than one flush, an open call at the end
function three() return "a", "b", "c" end
local big = {}
local src = "return {"
for i = 1, 100 do src = src .. i .. "," end
big = loadstring(src .. "three()}")()
print(table.getn(big), big[1], big[32], big[33], big[64], big[65], big[100], big[101], big[103])
local t = {three(), three()}
local u = {(three())}
local w = {three(), x = 1, three()}
print(table.getn(t), table.getn(u), table.getn(w), w.x, w[2])

-- closures over loops: the numeric loop variable is one variable for the
-- whole loop (Lua 5.0), a local of the body is a fresh one per iteration;
-- break closes the body's locals too
local fs = {}
for i = 1, 3 do local j = i * 10 fs[i] = function() j = j + 1 return i, j end end
print(fs[1](), fs[1](), fs[3]())
local saved
while true do local v = "captured" saved = function() return v end break end
print(saved())
local shared = {}
do
  local n = 0
  shared.inc = function() n = n + 1 return n end
  shared.get = function() return n end
end
shared.inc() shared.inc()
print(shared.get())

-- logic operators give values, not produces a boolean
print(nil and 1, false or nil, 1 and 2, nil or "d", not nil, not 0, not not (nil and 4))
print(((1 or false) and true) or false, (("hi" or true) and true) or true, ((nil and nil) or false) and true)
local x = 5
print(x > 3 and "big" or "small", x > 10 and "big" or "small", 1 == 1.0, "1" == 1)

-- multiple assignment: all expressions first, then the stores
local a, b, c = 1, 2
a, b = b, a
print(a, b, c)
local arr = {}
local i = 1
i, arr[i] = i + 1, "first"
print(i, arr[1], arr[2])

-- arithmetic corners
print(7 / 2, -7 / 2, 2 ^ 0.5 * 2 ^ 0.5 == 2, 1 / 0 > 10, -(1 / 0) < -10, 0 / 0 ~= 0 / 0)
print(10 - 2 - 3, 2 ^ 3 ^ 2, -2 ^ 2, 100 / 10 / 5)
