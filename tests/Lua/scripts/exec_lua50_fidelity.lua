-- what Lua 5.0 shows a script where the interpreter's own design could differ

-- a call hook in a tail-called function: the level above is the erased
-- caller, reported as "(tail call)" with no line, and the callee has no name
local seen = {}
local function hook(event)
  local callee = debug.getinfo(2, "nS")
  if callee.what == "C" then return end
  local above = debug.getinfo(3, "nSl")
  table.insert(seen, string.format("%s %s | %s %s %s %d", event, tostring(callee.name), above.what,
    above.short_src, above.source, above.currentline))
  local trace = debug.traceback()
  local _, _, third = string.find(trace, "\n[^\n]*\n[^\n]*\n([^\n]*)")
  table.insert(seen, "  traceback level 3:" .. third)
end
local function callee() return 1 end
local function caller() return callee() end
debug.sethook(hook, "c")
caller()
debug.sethook()
for _, line in ipairs(seen) do print(line) end

-- stack requests refused by luaL_checkstack name themselves as 5.0's do
print(pcall(unpack, {n = 2 ^ 30}))
print(pcall(unpack, {n = 100000}))
local many = {}
for i = 1, 3000 do many[i] = i end
print(pcall(unpack, many))
local formats = {}
for i = 1, 2000 do formats[i] = "*l" end
local file = io.open("exec_lua50_fidelity.lua")
print(pcall(file.read, file, unpack(formats)))
file:close()
-- what fits is still given
for i = 2001, 3000 do many[i] = nil end
print(table.getn({unpack(many)}), select == nil)
