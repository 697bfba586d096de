-- load_tree.lua: the reference attribute loader for Debian's lua5.1, doing the work that
-- Ostrel's LuaGameData::Loader does, in plain Lua: read each file, run it in an
-- environment of its own, keep deep copies of its GameData and MetaData, and give
-- Inherit, Reference and InheritMeta that return tagged deep copies, loading nested
-- files first. No checksum and no failure chains: a failed file only counts.
--
--   lua5.1 load_tree.lua ROOT
--
-- loads every file listed in ROOT/files.txt into one store and prints one line:
-- "files N bytes B cpu_seconds S failed F".
local root = assert(arg[1], "usage: lua5.1 load_tree.lua ROOT")

local store = {}
local loading = {}

local function deep_copy(source)
    local copy = {}
    for key, value in pairs(source) do
        if type(value) == "table" then
            copy[key] = deep_copy(value)
        else
            copy[key] = value
        end
    end
    return copy
end

local bytes_read = 0
local load_file

local function tagged_copy(name, tag)
    if not load_file(name) then
        error('Failed to load "' .. name .. '"', 2)
    end
    local copy = deep_copy(store[name])
    copy[tag] = name
    return copy
end

local function Inherit(name)
    if name == "" or not string.find(name, ".", 1, true) then
        return {}
    end
    return tagged_copy(name, "$INHERIT")
end

local function Reference(name)
    if not string.find(name, ".", 1, true) then
        error('Found illegal reference "' .. name .. '"', 2)
    end
    return tagged_copy(name, "$REF")
end

local function InheritMeta(name)
    if name == "" then
        return {}
    end
    local meta = store[name .. "_meta"]
    if type(meta) ~= "table" then
        error("Failed to load meta table for '" .. name .. "_meta'", 2)
    end
    return deep_copy(meta)
end

local environment_index = { __index = _G }

load_file = function(name)
    if type(store[name]) == "table" then
        return true
    end
    if loading[name] then
        return false
    end
    local file = io.open(root .. "/" .. name, "rb")
    if not file then
        return false
    end
    local text = file:read("*a")
    file:close()
    bytes_read = bytes_read + #text
    local chunk = loadstring(text, "@" .. name)
    if not chunk then
        return false
    end
    local environment = setmetatable(
        { Inherit = Inherit, Reference = Reference, InheritMeta = InheritMeta }, environment_index)
    setfenv(chunk, environment)
    loading[name] = true
    local ok = pcall(chunk)
    loading[name] = nil
    if not ok or type(environment.GameData) ~= "table" then
        return false
    end
    store[name] = deep_copy(environment.GameData)
    if type(environment.MetaData) == "table" then
        store[name .. "_meta"] = deep_copy(environment.MetaData)
    else
        store[name .. "_meta"] = {}
    end
    return true
end

local names = {}
for line in io.lines(root .. "/files.txt") do
    names[#names + 1] = line
end

local start = os.clock()
local failed = 0
for _, name in ipairs(names) do
    if not load_file(name) then
        failed = failed + 1
    end
end
local seconds = os.clock() - start
print(string.format("files %d bytes %d cpu_seconds %.4f failed %d", #names, bytes_read, seconds, failed))
