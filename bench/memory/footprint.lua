-- footprint: the memory an interpreter's collector counts for a fresh state
-- and for tables of 100000 entries, after full collections. Runs on Lua 5.0
-- (gcinfo, whole kilobytes) and on Lua 5.1 (collectgarbage("count")), so
-- that two interpreters can be measured side by side:
--
--     INTERP bench/memory/footprint.lua
--
-- Figures are bytes as the interpreter counts them (what it asks its
-- allocator for), not the allocator's own overhead.
local count
if string.find(_VERSION, "5.0", 1, true) then
  count = function() return gcinfo() * 1024 end
else
  count = function() return collectgarbage("count") * 1024 end
end
local function settle()
  collectgarbage()
  collectgarbage()
  return count()
end

local N = 100000
local report = {}
local function measure(name, build)
  local before = settle()
  local keep = build()
  local after = settle()
  report[table.getn(report) + 1] = string.format("%-28s %8.1f bytes per entry", name, (after - before) / N)
  return keep
end

local state = settle()

measure("string keys (with the keys)", function()
  local t = {}
  for i = 1, N do t["key" .. i] = true end
  return t
end)
measure("integer keys 1..N", function()
  local t = {}
  for i = 1, N do t[i] = i end
  return t
end)
measure("records {x=, y=} in a list", function()
  local t = {}
  for i = 1, N do t[i] = { x = i, y = i } end
  return t
end)
measure("distinct strings in a list", function()
  local t = {}
  for i = 1, N do t[i] = "string number " .. i end
  return t
end)
measure("closures in a list", function()
  local t = {}
  for i = 1, N do local v = i; t[i] = function() return v end end
  return t
end)

print(string.format("%-28s %8.0f bytes", "state with libraries", state))
for i = 1, table.getn(report) do print(report[i]) end
