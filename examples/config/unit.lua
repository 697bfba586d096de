-- A unit's configuration as game data: one global table with nested tables for the
-- armour and the weapons, and a few values derived from the others. A host reads it
-- by name, for example: ostrel run examples/config/unit.lua --get unit.weapons.1.damage
unit = {
    name = "scout",
    cost = 80,
    build_time = 12,
    health = 120,
    flying = false,
    armour = { kind = "light", value = 2 },
    weapons = {
        { name = "rifle", damage = 12, range = 18, reload = 1.5 },
        { name = "grenade", damage = 40, range = 8, reload = 6 },
    },
}

-- Damage per second of the whole loadout: what balancing looks at first.
local damage_per_second = 0
for i = 1, table.getn(unit.weapons) do
    local weapon = unit.weapons[i]
    damage_per_second = damage_per_second + weapon.damage / weapon.reload
end
unit.damage_per_second = damage_per_second
unit.cost_per_health = unit.cost / unit.health

print(string.format("%s: %d health, %s armour, %.2f damage per second, %.3f cost per health",
    unit.name, unit.health, unit.armour.kind, unit.damage_per_second, unit.cost_per_health))
