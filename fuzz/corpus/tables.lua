local t = {1, 2, 3; x = "a", ["y z"] = true, [10] = 10, nested = {{}, {1, {2}}}, 4,}
table.insert(t, 5) table.insert(t, 1, 0)
print(table.getn(t), table.remove(t), table.remove(t, 1), table.concat(t, ","))
table.sort(t, function(a, b) return a > b end)
local keys = {}
for k, v in pairs(t) do keys[table.getn(keys) + 1] = tostring(k) end
table.sort(keys)
for i, v in ipairs(t) do t[i] = v * v end
table.foreachi(t, print)
table.setn(t, 2)
print(next({}), rawget(t, "x"), rawequal(t, t), unpack({1, 2, 3}))
local big = {} for i = 1, 300 do big[i] = i big["k" .. i] = i end
for i = 1, 300, 2 do big[i] = nil big["k" .. i] = nil end
collectgarbage()
