-- table.remove outside 1..n removes nothing; integer arguments that are huge
-- or not numbers are saturated, never undefined

local function dump(t)
  local n = table.getn(t)
  local out = {}
  for i = 1, n do out[i] = tostring(t[i]) end
  return n .. ": " .. table.concat(out, " ")
end
local function count(...) return arg.n end
local nan = 0 / 0
local huge = 2 ^ 1000 -- numerals take no exponent

-- positions past the end, zero and negative ones give nil and change nothing
local t = {"a", "b", "c"}
for _, p in ipairs({4, 0, -1, huge, -huge}) do
  print(p == huge and "huge" or p == -huge and "-huge" or p, count(table.remove(t, p)),
        table.remove(t, p), dump(t), rawget(t, 0), rawget(t, 4))
end
print("nan", table.remove(t, nan), dump(t))
print(table.remove(t, 3), dump(t))
print(table.remove(t, 2.9), dump(t))
print(table.remove(t, 1), dump(t), count(table.remove(t, 1)), count(table.remove(t, 5)))

-- with an "n" field the field is the size
local u = {n = 2, "x", "y", "z"}
print(table.remove(u, 3), u.n, u[3])
print(table.remove(u), u.n, u[2], u[3])

-- the queue pattern: remove from the front shifts everything down
local q = {}
for i = 1, 10 do table.insert(q, i) end
local taken = {}
while table.getn(q) > 0 do table.insert(taken, table.remove(q, 1)) end
print(table.concat(taken, ","), table.getn(q))

-- insert at a saturated position grows the size up to it
local big = {}
table.insert(big, huge, "far")
print(table.getn(big), big[2147483647])

-- concat ranges are saturated too
print(pcall(table.concat, {}, ",", 1, huge))
print("[" .. table.concat({"a"}, ",", huge) .. "]", pcall(table.concat, {"a", "b"}, ",", nan))
print("[" .. table.concat({"a", "b", "c"}, ",", 5, -huge) .. "]", table.concat({"a", "b", "c"}, ",", 2, nan))

-- insert before the first position of a list with room left in its array
-- part: the elements move up through t[0] and below as in Lua 5.0, from
-- the hash part, never from before the array
local roomy = {}
for i = 1, 5 do roomy[i] = i end
roomy[5] = nil
roomy[4] = nil
table.insert(roomy, 0, "zero")
print(table.getn(roomy), roomy[-1], roomy[0], roomy[1], roomy[2], roomy[3], roomy[4])
local shrunk = {}
for i = 1, 5 do table.insert(shrunk, i) end
table.remove(shrunk)
table.remove(shrunk)
table.insert(shrunk, -1, "neg")
print(table.getn(shrunk), shrunk[-2], shrunk[-1], shrunk[0], shrunk[1], shrunk[3], shrunk[4])
-- and inside the array part, at its first position
table.insert(shrunk, 1, "first")
print(table.getn(shrunk), shrunk[1], shrunk[2], shrunk[4], shrunk[5])

-- table.concat while a finalizer empties the table and collects: the
-- strings being joined stay alive until they are copied
local parts = {}
local expected = {}
local wrong = 0
for round = 1, 3 do
  for i = 1, 8 do parts[i] = string.rep(string.char(64 + i), 20000 + round * 8 + i) end
  local p = newproxy(true)
  getmetatable(p).__gc = function()
    for i = 1, 8 do parts[i] = "x" end
    collectgarbage()
    local filler = {}
    for i = 1, 20 do filler[i] = string.rep("#", 40000 + i) end
  end
  p = nil
  collectgarbage(gcinfo() + 4) -- the first room the concat makes runs the collector
  local ok, joined = pcall(table.concat, parts)
  if ok then
    local a = string.rep("A", 20000 + round * 8 + 1)
    if string.sub(joined, 1, string.len(a)) ~= a then wrong = wrong + 1 end
  end
end
print("concat with a finalizer emptying the table", wrong)
