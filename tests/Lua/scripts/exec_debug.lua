-- the debug interface: stack levels with tail calls, names of running
-- functions, locals and upvalues at their edges, hooks and coroutines

local function where(level)
  local info = debug.getinfo(level + 1, "nSl")
  if not info then return "none" end
  return (info.name or "?") .. "/" .. info.namewhat .. "/" .. info.what .. "/" .. info.currentline
end

-- levels: a tail call leaves a level of its own, with what = "tail"
local function leaf() return where(1) .. " " .. where(2) .. " " .. where(3) end
local function via_tail() return leaf() end
local function caller() local r = via_tail() return r end
print(caller())
print(debug.getinfo(1, "S").what, debug.getinfo(100))

-- names: from the calling instruction, else a global holding the function
local t = {}
function t.field() local r = where(1) return r end
function t:method() local r = where(1) return r end
function global_fn() local r = where(1) return r end
local function local_fn() local r = where(1) return r end
print(t.field(), t:method(), global_fn(), local_fn())
print(pcall(global_fn))
print((t.field()))
local up = local_fn
print((function() local r = up() return r end)())
print((function() return up() end)())

-- current lines of every level
local function lines()
  local out = {}
  for level = 1, 3 do table.insert(out, debug.getinfo(level, "l").currentline) end
  return table.concat(out, ",")
end
local function two_deep()
  local r = lines()
  return r
end
print(two_deep())

-- locals: parameters, the arg table, loop locals, and only active ones
local function locals(...)
  local names = {}
  local n = 1
  while true do
    local name = debug.getlocal(2, n)
    if not name then break end
    table.insert(names, name)
    n = n + 1
  end
  return table.concat(names, " ")
end
local function sample(a, b, ...)
  local before = locals()
  for i = 1, 1 do
    for k, v in pairs({x = 1}) do before = before .. " | " .. locals() end
  end
  local late = 1
  return before .. " | " .. locals()
end
print(sample(1, 2, 3))

-- upvalues: indices outside 1..n give nothing, C functions have none
local u1, u2 = "one", "two"
local function uses() return u1 .. u2 end
local function count(...) return arg.n end
print(count(debug.getupvalue(uses, 0)), count(debug.getupvalue(uses, -1)), count(debug.getupvalue(uses, 3)),
      debug.getupvalue(uses, 2), count(debug.setupvalue(uses, 0, "x")), count(debug.setupvalue(uses, 3, "x")))
print(debug.setupvalue(uses, 1, "ONE"), uses(), u1)

-- hooks see calls into C and returns, including lost tail calls
local events = {}
local m = {}
function m.target() return 1 end
local function tail_source() return m.target() end
debug.sethook(function(event)
  local info = debug.getinfo(2, "nS")
  if info.source == "=[C]" and info.name == "sethook" then return end
  table.insert(events, event .. ":" .. (info.name or info.what))
end, "cr")
tail_source()
debug.sethook()
print(table.concat(events, " "))

-- the hook of a coroutine is its own
local co = coroutine.create(function()
  debug.sethook(function() end, "l")
  coroutine.yield(debug.gethook() ~= nil)
  return debug.gethook() ~= nil
end)
print(coroutine.resume(co))
print(debug.gethook())
print(coroutine.resume(co))
