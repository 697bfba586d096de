-- csv_report: parses comma-separated records with string.find and
-- captures (quoted fields with embedded commas and doubled quotes
-- included), converts fields with tonumber, groups and aggregates them,
-- and writes a report with string.format.
local insert = table.insert
local find, sub, gsub, format, len = string.find, string.sub, string.gsub, string.format, string.len
local getn, concat, sort = table.getn, table.concat, table.sort
local floor = math.floor
local gfind = string.gfind or string.gmatch

-- build the input: one header line and many records
local regions = { "north", "south", "east", "west", "central" }
local items = { "sword", "shield", "bow", "arrow bundle", "helmet", "potion, small", "potion, large", 'the "good" axe' }
local lines = { "id,region,item,quantity,price,note" }
for i = 1, 6000 do
  local item = items[i - floor((i - 1) / getn(items)) * getn(items)]
  local field = item
  if find(item, '[,"]') then field = '"' .. gsub(item, '"', '""') .. '"' end
  local note = ""
  if i - floor(i / 7) * 7 == 0 then note = "restock" end
  insert(lines, format("%d,%s,%s,%d,%d,%s", i, regions[i - floor((i - 1) / 5) * 5], field,
    i - floor(i / 13) * 13 + 1, 100 + i - floor(i / 97) * 97, note))
end
local text = concat(lines, "\n") .. "\n"

local function parse_line(line)
  local fields = {}
  local pos = 1
  local n = len(line)
  while pos <= n + 1 do
    local c = sub(line, pos, pos)
    if c == '"' then
      local value = ""
      local i = pos + 1
      while true do
        local s, e, chunk = find(line, '^([^"]*)"', i)
        value = value .. chunk
        i = e + 1
        if sub(line, i, i) == '"' then
          value = value .. '"'
          i = i + 1
        else
          break
        end
      end
      insert(fields, value)
      pos = i + 1
    else
      local s, e, value = find(line, "^([^,]*)", pos)
      insert(fields, value)
      pos = e + 2
    end
  end
  return fields
end

local function parse(text)
  local header, rows = nil, {}
  for line in gfind(text, "([^\n]*)\n") do
    local f = parse_line(line)
    if not header then
      header = f
    else
      local row = {}
      for i = 1, getn(header) do row[header[i]] = f[i] end
      insert(rows, row)
    end
  end
  return rows
end

local check, report_len = 0, 0
for round = 1, 16 do
  local rows = parse(text)
  local by_region = {}
  for i = 1, getn(rows) do
    local r = rows[i]
    local q, p = tonumber(r.quantity), tonumber(r.price)
    local g = by_region[r.region]
    if not g then g = { count = 0, value = 0, items = {} }; by_region[r.region] = g end
    g.count = g.count + 1
    g.value = g.value + q * p
    g.items[r.item] = (g.items[r.item] or 0) + q
    if r.note ~= "" then check = check + 1 end
  end
  local names = {}
  for name in pairs(by_region) do insert(names, name) end
  sort(names)
  local out = {}
  for i = 1, getn(names) do
    local g = by_region[names[i]]
    insert(out, format("%-10s %6d %12d %10.2f", names[i], g.count, g.value, g.value / g.count))
    local inames = {}
    for k in pairs(g.items) do insert(inames, k) end
    sort(inames)
    for j = 1, getn(inames) do
      insert(out, format("  %-16s %8d", inames[j], g.items[inames[j]]))
      check = check + g.items[inames[j]]
    end
  end
  local report = concat(out, "\n")
  report_len = report_len + len(report)
end
print(format("csv_report length=%d check=%d", report_len, check))
