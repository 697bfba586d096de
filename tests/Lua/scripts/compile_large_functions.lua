-- one function with more constants and list items than an instruction's
-- Bx operand can name: globals, constants, list items, fields and loops
-- beyond that index use the long instruction forms, and survive a dump
local n = 262150 -- 2^18 + 6 list items, each a constant of its own
local parts = {}
for i = 1, n do parts[i] = i end
local source = "local t = {" .. table.concat(parts, ",") .. [[, unpack({"a", "b"})}
local r = {["key one"] = 1, key_two = t[2] + 0.25}
g_first = t[1] + 0.5
g_last = t[]] .. n .. [[]
local steps = 0
for i = 0.25, 1, 0.25 do steps = steps + i end
g_steps = steps
g_fields = r["key one"] + r.key_two
g_count = table.getn(t)
g_tail = t[g_count - 1] .. t[g_count]
nothere()
]]
parts = nil

local function check(f, label)
  g_first, g_last, g_steps, g_fields, g_count, g_tail = nil
  print(label, pcall(f))
  print(g_first, g_last, g_steps, g_fields, g_count, g_tail)
end
local f = assert(loadstring(source, "=big"))
check(f, "compiled")
check(assert(loadstring(string.dump(f))), "reloaded")
