-- table_records: records built field by field, as configuration readers and
-- registries build them.  Each record starts empty and grows one string key
-- at a time (some keys made by concatenation), gets a list filled with
-- table.insert, and is indexed by name in a large table.  Later passes look
-- records up by names built afresh, clear some fields and add others
-- (reusing freed slots), count fields with next, and walk lists with
-- ipairs, table.getn and unpack.
local mod = math.mod or math.fmod
local insert, getn = table.insert, table.getn
local len = string.len

local NRECORDS = 20000
local ROUNDS = 7

local slots = { "head", "body", "hands", "feet", "ring", "neck", "back", "belt" }
local total = 0

for round = 1, ROUNDS do
  local byName = {}
  local list = {}
  for i = 1, NRECORDS do
    local r = {}
    r.id = i
    r.name = "item" .. i
    r.weight = mod(i * 7, 50)
    r.value = mod(i * 13, 1000) + round
    r["slot_" .. slots[mod(i, 8) + 1]] = true
    if mod(i, 3) == 0 then r.stackable = true end
    r.tags = {}
    for t = 1, 1 + mod(i, 4) do insert(r.tags, "tag" .. mod(i + t, 17)) end
    byName[r.name] = r
    list[i] = r
  end

  -- look records up by freshly built names
  local found, sum = 0, 0
  for j = 1, NRECORDS, 2 do
    local r = byName["item" .. j]
    if r then found = found + 1; sum = sum + r.value end
  end

  -- change the shape of every third record: some fields go, others come
  for i = 3, NRECORDS, 3 do
    local r = list[i]
    r.weight = nil
    r.stackable = nil
    r.durability = mod(i, 100)
    r.owner = "player" .. mod(i, 4)
  end

  -- count the fields of every record with next
  local fields = 0
  for i = 1, NRECORDS do
    local r = list[i]
    local k = next(r)
    while k do
      fields = fields + 1
      k = next(r, k)
    end
  end

  -- walk the lists
  local tagChars = 0
  for i = 1, NRECORDS do
    local tags = list[i].tags
    for _, tag in ipairs(tags) do tagChars = tagChars + len(tag) end
    local a, b = unpack(tags)
    if b then tagChars = tagChars + getn(tags) end
  end

  -- drop half of the index and rebuild it with new keys
  for i = 1, NRECORDS, 2 do byName["item" .. i] = nil end
  for i = 1, NRECORDS, 2 do byName["renamed" .. i] = list[i] end
  local remaining = 0
  for _ in pairs(byName) do remaining = remaining + 1 end

  total = total + found + sum + fields + tagChars + remaining
end
print(string.format("table_records total=%d", total))
