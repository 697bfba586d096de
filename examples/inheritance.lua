-- Attribute inheritance the way game data uses it: an entry names its parent, takes a
-- deep copy of it and overrides a few fields; __index supplies shared defaults.
local function deep_copy(value)
    if type(value) ~= "table" then return value end
    local copy = {}
    for key, field in pairs(value) do copy[key] = deep_copy(field) end
    return copy
end

local defaults = { armour = "none", speed = 4 }
local library = {
    infantry = { health = 100, cost = 60, weapon = { name = "rifle", damage = 10 } },
}

local function derive(parent, overrides)
    local entry = setmetatable(deep_copy(library[parent]), { __index = defaults })
    for key, value in pairs(overrides) do entry[key] = value end
    return entry
end

library.sniper = derive("infantry", { cost = 110, weapon = { name = "long rifle", damage = 45 } })
library.medic = derive("infantry", { health = 80, heals = 5 })
library.medic.weapon.damage = 4 -- a copy: the infantry's weapon stays as it was

for _, name in ipairs({ "infantry", "sniper", "medic" }) do
    local entry = setmetatable(library[name], getmetatable(library[name]) or { __index = defaults })
    print(string.format("%-8s health %3d cost %3d speed %d armour %-4s weapon %s (%d)", name,
        entry.health, entry.cost, entry.speed, entry.armour, entry.weapon.name, entry.weapon.damage))
end
