-- attrib_load: loading attribute files the way a game-data loader does.
-- Every "file" is a small Lua source (built once, in memory) that is
-- compiled with loadstring when it is first needed and run in the loader's
-- globals.  It sets GameData to an inherited deep copy of its parent,
-- tagged "$INHERIT", overrides fields, replaces sub-tables and merges a
-- MetaData table with InheritMeta.  The loader parks GameData and MetaData
-- around each nested load, keeps deep copies of every result and of its
-- metadata, and folds the length of every file it reads into a checksum.
-- Each round starts from an empty cache, as a new level or mod would.
local mod = math.mod or math.fmod
local floor = math.floor
local len, format, rep = string.len, string.format, string.rep
local concat = table.concat

local NFILES = 1200
local ROUNDS = 12

local armour = { "light", "medium", "heavy", "plate", "structure" }
local kinds = { "blade", "bow", "spear", "sling", "staff", "axe" }

local function parentOf(i)
  if i == 1 then return "" end
  if mod(i, 7) == 0 then return format("attrib/units/unit_%04d.lua", floor(i / 3)) end
  return format("attrib/units/unit_%04d.lua", floor(i / 2))
end

-- the source text of file i
local sources = {}
local function makeSource(i)
  local p = {}
  local n = 0
  local function add(s) n = n + 1; p[n] = s end
  add(format('GameData = Inherit("%s")\n', parentOf(i)))
  add(format('MetaData = InheritMeta("%s")\n', parentOf(i)))
  if i == 1 then
    add('GameData.name = "base"\n')
    add('GameData.cost = { credits = 100, energy = 0, ore = 0, time = 30 }\n')
    add('GameData.health = { max = 100, regeneration = 0, armour = { type = "light", value = 1, front = 1 } }\n')
    add('GameData.moving = { speed_max = 3, acceleration = 1, rotation_rate = 60, can_swim = false }\n')
    add('GameData.weapons = {\n')
    add('  { name = "blade", damage = { min = 8, max = 12 }, range = { min = 0, max = 2 }, reload = 3 },\n')
    add('  { name = "bow", damage = { min = 20, max = 40 }, range = { min = 2, max = 15 }, reload = 30 },\n')
    add('}\n')
    add('GameData.abilities = { "move", "attack", "retreat" }\n')
    add('GameData.ui = { icon = "icons/base", tooltip = "The entry everything inherits from", hotkey = "b" }\n')
    add('MetaData.category = "unit"\n')
  end
  add(format('GameData.name = "unit_%04d"\n', i))
  add(format('GameData.cost.credits = GameData.cost.credits + %d\n', mod(i, 11)))
  add(format('GameData.cost.time = %d\n', 20 + mod(i * 7, 40)))
  add(format('GameData.health.max = GameData.health.max + %d\n', mod(i * 3, 17)))
  if mod(i, 4) == 0 then
    add(format('GameData.health.armour = { type = "%s", value = %d, front = %d }\n',
      armour[mod(i, 5) + 1], mod(i, 9), 1 + mod(i, 3)))
  end
  add(format('local w = GameData.weapons[%d]\n', 1 + mod(i, 2)))
  add(format('w.damage.max = w.damage.max + %d\n', mod(i, 5)))
  add(format('w.range = { min = %d, max = %d }\n', mod(i, 3), 10 + mod(i, 30)))
  if mod(i, 5) == 0 then
    add(format('GameData.weapons[3] = { name = "%s_%d", damage = { min = %d, max = %d }, range = { min = 0, max = 5 }, reload = %d }\n',
      kinds[mod(i, 6) + 1], i, 1 + mod(i, 4), 5 + mod(i, 9), 1 + mod(i, 3)))
  end
  if mod(i, 3) == 0 then
    add(format('GameData.abilities = { "move", "ability_%d", "ability_%d" }\n', mod(i, 13), mod(i, 17)))
  end
  add(format('GameData.ui.icon = "icons/units/unit_%04d"\n', i))
  add(format('GameData.ui.tooltip = [[Unit %d: %s]]\n', i, rep("lore ", mod(i, 6))))
  add(format('MetaData.display = { name = "Unit %d", order = %d }\n', i, mod(i * 17, 101)))
  add(format('MetaData.tags = { "t%d", "t%d" }\n', mod(i, 10), mod(i, 23)))
  return concat(p)
end
for i = 1, NFILES do sources[format("attrib/units/unit_%04d.lua", i)] = makeSource(i) end

local function deepcopy(t)
  local r = {}
  for k, v in pairs(t) do
    if type(v) == "table" then r[k] = deepcopy(v) else r[k] = v end
  end
  return r
end

-- InheritMeta-like merge: tables merge key by key, everything else replaces
local function merge(dst, src)
  for k, v in pairs(src) do
    if type(v) == "table" then
      local d = dst[k]
      if type(d) == "table" then merge(d, v) else dst[k] = deepcopy(v) end
    else
      dst[k] = v
    end
  end
  return dst
end

local loaded, loadedMeta, chunks
local bytesRead, loads = 0, 0

local function Load(name)
  local t = loaded[name]
  if t then return t end
  local text = sources[name]
  if not text then error("cannot find " .. name) end
  bytesRead = bytesRead + len(text)
  local savedData, savedMeta = GameData, MetaData
  GameData, MetaData = nil, nil
  local chunk = chunks[name]
  if not chunk then
    chunk = assert(loadstring(text, "@" .. name))
    chunks[name] = chunk
  end
  chunk()
  loads = loads + 1
  t = deepcopy(GameData)
  loaded[name] = t
  loadedMeta[name .. "_meta"] = deepcopy(MetaData or {})
  GameData, MetaData = savedData, savedMeta
  return t
end

function Inherit(name)
  if name == "" then return {} end
  local r = deepcopy(Load(name))
  r["$INHERIT"] = name
  return r
end

function InheritMeta(name)
  if name == "" then return {} end
  Load(name)
  return merge({}, loadedMeta[name .. "_meta"])
end

local function summary(t)
  local nums, strs, tables = 0, 0, 1
  for k, v in pairs(t) do
    local tv = type(v)
    if tv == "table" then
      local a, b, c = summary(v); nums = nums + a; strs = strs + b; tables = tables + c
    elseif tv == "number" then nums = nums + v
    elseif tv == "string" then strs = strs + len(v)
    elseif v == true then nums = nums + 1 end
    if type(k) == "string" then strs = strs + len(k) end
  end
  return nums, strs, tables
end

local N, S, T = 0, 0, 0
for round = 1, ROUNDS do
  loaded, loadedMeta = {}, {}
  -- the first round compiles every file; later rounds compile a third again
  -- (files that changed on disk) and reuse the other chunks
  if round == 1 then chunks = {} else
    for i = round, NFILES, 3 do chunks[format("attrib/units/unit_%04d.lua", i)] = nil end
  end
  for i = NFILES, 1, -1 do Load(format("attrib/units/unit_%04d.lua", i)) end
  if round == ROUNDS then
    local a, b, c = summary(loaded)
    local d, e, f = summary(loadedMeta)
    N, S, T = a + d, b + e, c + f
  end
end
print(format("attrib_load loads=%d bytes=%d numbers=%d strings=%d tables=%d", loads, bytesRead, N, S, T))
