-- table constructors: long lists are stored in batches, a final call expands

local function range(n)
  local t = {}
  for i = 1, n do t[i] = i end
  return unpack(t)
end

local function check(name, t, n)
  local ok = table.getn(t) == n
  for i = 1, n do if t[i] ~= i then ok = false end end
  print(name, table.getn(t), ok)
end

-- literal lists around the batch size
check("31", {1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31}, 31)
check("32", {1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32}, 32)
check("33", {1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33}, 33)
check("60", {1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,
             31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60}, 60)

-- a call as the last item expands to all its results, after any number of items
check("call only", {range(40)}, 40)
check("31 + call", {1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,
                    range(0)}, 31)
local t = {1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32, range(3)}
print("32 + call", table.getn(t), t[32], t[33], t[34], t[35])
t = {1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33, range(70)}
print("33 + call", table.getn(t), t[33], t[34], t[103])
-- not last, or in parentheses: one value
t = {range(5), range(5)}
print("call not last", table.getn(t), t[1], t[2], t[6])
t = {(range(5))}
print("parenthesised", table.getn(t), t[1])
t = {range(3), n = "x"}
print("keyed after call", table.getn(t), t.n)

-- keyed and positional items mixed across batches
t = {x = 1, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16, y = 2, 17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,
     [33] = "keyed", 33, z = 3, 34}
print("mixed", table.getn(t), t.x, t.y, t.z, t[33], t[34])

-- a long generated constructor compiles and fills every slot
local items = {}
for i = 1, 1000 do items[i] = tostring(i) end
local big = loadstring("return {" .. table.concat(items, ",") .. "}")()
check("1000", big, 1000)

-- nested constructors and expressions as items
local n = 5
t = {{1, {2, {3}}}, n * 2, n .. "", -n, not n, {n = n}}
print("nested", t[1][2][2][1], t[2], t[3], t[4], t[5], t[6].n)
