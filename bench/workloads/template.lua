-- template: expands text templates as a localisation or report tool does:
-- "$name" and "${a.b.c}" placeholders resolved through nested tables by a
-- function replacement of string.gsub, "{{#list}}...{{/list}}" sections
-- repeated per element, and a table of escapes applied by a function.
local gsub, find, sub, format, len, upper = string.gsub, string.find, string.sub, string.format, string.len, string.upper
local getn, concat = table.getn, table.concat
local floor = math.floor
local gfind = string.gfind or string.gmatch

local function lookup(env, path)
  local v = env
  for part in gfind(path, "[^%.]+") do
    if type(v) ~= "table" then return nil end
    v = v[part]
  end
  return v
end

local function expand(tpl, env)
  -- sections first: {{#name}}body{{/name}} repeats body for each element
  tpl = gsub(tpl, "{{#(%w+)}}(.-){{/%1}}", function(name, body)
    local list = env[name]
    local out = {}
    for i = 1, getn(list) do
      local item = list[i]
      out[i] = gsub(body, "%$(%w+)", function(k)
        local v = item[k]
        if v == nil then return "$" .. k end
        return tostring(v)
      end)
    end
    return concat(out)
  end)
  tpl = gsub(tpl, "%${([%w%.]+)}", function(path)
    local v = lookup(env, path)
    if v == nil then return "?" end
    return tostring(v)
  end)
  tpl = gsub(tpl, "%$(%w+)", function(k)
    local v = env[k]
    if v == nil then return "$" .. k end
    return tostring(v)
  end)
  return tpl
end

local escapes = { ["<"] = "&lt;", [">"] = "&gt;", ["&"] = "&amp;" }

local template = [[
Report for ${player.name} (level ${player.stats.level}), guild $guild
Gold: ${player.purse.gold}  Gems: ${player.purse.gems}  Missing: ${player.none.here}
Items:
{{#items}}  - $name x$count <$kind> $unknown
{{/items}}Quests:
{{#quests}}  * $title: $state
{{/quests}}Signed, $signature & friends
]]

local total, check = 0, 0
for round = 1, 9000 do
  local items, quests = {}, {}
  for i = 1, 8 do
    items[i] = { name = "item" .. (round + i), count = i * round - floor(i * round / 9) * 9, kind = (i > 4) and "rare" or "common" }
  end
  for i = 1, 4 do
    quests[i] = { title = "Quest " .. i, state = (i + round) > 5 and "done" or "open" }
  end
  local env = {
    player = { name = "Hero" .. round, stats = { level = floor(round / 10) + 1 }, purse = { gold = round * 13, gems = round - floor(round / 7) * 7 } },
    guild = "Stone" .. (round - floor(round / 3) * 3),
    items = items, quests = quests, signature = "the Keeper",
  }
  local text = expand(template, env)
  text = gsub(text, "[<>&]", function(c) return escapes[c] end)
  local _, lines = gsub(text, "\n", "\n")
  total = total + len(text)
  check = check + lines
  local s = find(text, "rare", 1, true)
  if s then check = check + s end
  if round == 9000 then check = check + len(upper(text)) end
end
print(format("template length=%d check=%d", total, check))
