-- events: an event dispatcher with string event names, as game scripts
-- wire up triggers: listeners registered per name with priorities, kept
-- sorted, removed while dispatching, one-shot listeners, events raised
-- with arguments, and handlers that are closures over their own counters.
local insert, remove, sort, getn = table.insert, table.remove, table.sort, table.getn
local floor, format = math.floor, string.format

local Dispatcher = {}
Dispatcher.__index = Dispatcher

function Dispatcher.new()
  return setmetatable({ listeners = {}, fired = 0 }, Dispatcher)
end

local function by_priority(a, b)
  if a.priority ~= b.priority then return a.priority > b.priority end
  return a.seq < b.seq
end

local seq = 0
function Dispatcher:on(name, fn, priority, once)
  local list = self.listeners[name]
  if not list then list = {}; self.listeners[name] = list end
  seq = seq + 1
  insert(list, { fn = fn, priority = priority or 0, once = once, seq = seq })
  sort(list, by_priority)
  return list[getn(list)]
end

function Dispatcher:off(name, fn)
  local list = self.listeners[name]
  if not list then return end
  for i = getn(list), 1, -1 do
    if list[i].fn == fn then remove(list, i) end
  end
end

function Dispatcher:emit(name, a, b)
  local list = self.listeners[name]
  if not list then return 0 end
  self.fired = self.fired + 1
  local handled = 0
  local i = 1
  while i <= getn(list) do
    local l = list[i]
    local stop = l.fn(a, b)
    handled = handled + 1
    if l.once then remove(list, i) else i = i + 1 end
    if stop then break end
  end
  return handled
end

local kinds = { "unit_created", "unit_died", "damage", "heal", "tick", "building_done", "research", "chat" }

local check = 0
for round = 1, 300 do
  local d = Dispatcher.new()
  local counters = {}
  for k = 1, getn(kinds) do
    local name = kinds[k]
    for jj = 1, 6 do
      local j = jj
      local key = name .. ":" .. j
      counters[key] = 0
      d:on(name, function(a, b)
        counters[key] = counters[key] + a + (b or 0)
        return j == 6 and a > 990
      end, j - floor(j / 3) * 3, j == 5)
    end
  end
  local ticks = 0
  local noisy = function(a) ticks = ticks + 1 end
  d:on("tick", noisy, 10)
  for step = 1, 1000 do
    local name = kinds[step - floor((step - 1) / getn(kinds)) * getn(kinds)]
    check = check + d:emit(name, step, round)
    check = check + d:emit("event_" .. (step - floor(step / 5) * 5), step)
    if step == 500 then d:off("tick", noisy) end
    if step - floor(step / 100) * 100 == 0 then
      d:on(name, function(a) counters[name .. ":1"] = counters[name .. ":1"] + 1 end, 1, true)
    end
  end
  for k = 1, getn(kinds) do
    for j = 1, 6 do check = check + counters[kinds[k] .. ":" .. j] end
  end
  check = check + d.fired + ticks
  check = check - floor(check / 1000000007) * 1000000007
end
print(format("events check=%d", check))
