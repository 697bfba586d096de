-- table sizes: the field "n" first, then the size recorded by table.setn
-- (and table.insert/remove), then the count up to the first nil; a
-- recorded size belongs to its table alone, also after the table is gone

local getn, setn, insert, remove = table.getn, table.setn, table.insert, table.remove

-- the count stops at the first nil, in the array part and past it
local t = {1, 2, 3, nil, 5}
print(getn(t))
t = {}
for i = 1, 40 do t[i] = i end
t[33] = nil
print(getn(t))
t = {}
t[1] = 1; t[2] = 2; t[100] = 100
print(getn(t))

-- a recorded size wins over the contents and follows every change
t = {1, 2, 3}
setn(t, 10)
print(getn(t))
insert(t, "x")
print(getn(t), t[11])
remove(t)
print(getn(t), t[11])
setn(t, -1) -- no size: the count again
print(getn(t))

-- the field "n" wins over a recorded size
t = {}
insert(t, "a"); insert(t, "b")
t.n = 7
print(getn(t))
insert(t, "c")
print(t.n, t[8], getn(t))
t.n = nil
print(getn(t))

-- two tables side by side keep their own sizes
local a, b = {}, {}
for i = 1, 5 do insert(a, i); insert(b, i); insert(b, -i) end
print(getn(a), getn(b))
setn(a, 2)
print(getn(a), getn(b))

-- sizes of collected tables never pass to new tables, wherever those live
local wrong = 0
for round = 1, 10 do
  local old = {}
  for i = 1, 50 do
    old[i] = {}
    insert(old[i], i)
    setn(old[i], 50 + i)
  end
  old = nil
  collectgarbage()
  local new = {}
  for i = 1, 500 do new[i] = {"only"} end
  for i = 1, 500 do
    if getn(new[i]) ~= 1 then wrong = wrong + 1 end
  end
  for i = 1, 500 do
    insert(new[i], "more")
    if getn(new[i]) ~= 2 or new[i][2] ~= "more" then wrong = wrong + 1 end
  end
end
print("stale sizes", wrong)

-- a field "n" that is no size leaves the size to setn; one that converts is written
t = {n = "many"}
setn(t, 3)
print(getn(t), t.n)
t = {n = -4, 1, 2}
print(getn(t))
insert(t, "x")
print(getn(t), t.n, t[3])
t = {n = "2"}
insert(t, "y")
print(getn(t), type(t.n), t[3])
