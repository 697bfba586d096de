-- sort_records: sorts tables of records as a tool sorts a list for display:
-- table.sort with comparison functions over several fields (numbers, then
-- strings as tie-breakers), descending orders, a stable sort built from an
-- index field, and sorting of plain strings and numbers for comparison.
local sort, getn, insert, concat = table.sort, table.getn, table.insert, table.concat
local floor, format = math.floor, string.format

local seed = 12345
local function rand(n)
  -- a multiplicative generator whose products stay exact in a double
  seed = seed * 16807
  seed = seed - floor(seed / 2147483647) * 2147483647
  return seed - floor(seed / n) * n + 1
end

local classes = { "archer", "knight", "mage", "rogue", "priest", "scout" }
local function make_records(n)
  local list = {}
  for i = 1, n do
    list[i] = {
      id = i,
      name = classes[rand(6)] .. "_" .. rand(500),
      level = rand(60),
      score = rand(100000),
      group = rand(12),
    }
  end
  return list
end

local by_level_name = function(a, b)
  if a.level ~= b.level then return a.level > b.level end
  if a.name ~= b.name then return a.name < b.name end
  return a.id < b.id
end
local by_group_score = function(a, b)
  if a.group ~= b.group then return a.group < b.group end
  if a.score ~= b.score then return a.score > b.score end
  return a.id < b.id
end

local check = 0
for round = 1, 6 do
  local list = make_records(6000)
  sort(list, by_level_name)
  for i = 1, getn(list), 97 do check = check + list[i].id * i end
  sort(list, by_group_score)
  for i = 1, getn(list), 89 do check = check + list[i].score - list[i].id end
  -- stable sort on the name alone: ties keep the previous order
  for i = 1, getn(list) do list[i].pos = i end
  sort(list, function(a, b)
    if a.name == b.name then return a.pos < b.pos end
    return a.name < b.name
  end)
  for i = 1, getn(list), 101 do check = check + list[i].pos end
  -- names and numbers on their own
  local names, scores = {}, {}
  for i = 1, getn(list) do names[i] = list[i].name; scores[i] = list[i].score end
  sort(names)
  sort(scores, function(a, b) return a > b end)
  check = check + scores[1] + scores[getn(scores)] + string.len(names[1] .. names[getn(names)])
  check = check - floor(check / 1000000007) * 1000000007
end
print(format("sort_records check=%d", check))
