-- units/scout.lua: a fast, fragile unit. Its table is a copy of base/unit.lua's
-- (tagged "$INHERIT"), changed here; the cloak is a copy tagged "$REF".
GameData = Inherit("base/unit.lua")
GameData.health = 80
GameData.speed = 7
GameData.sight = 32
GameData.gear = Reference("gear/cloak.lua")
GameData.weapons[1] = Reference("gear/rifle.lua")
MetaData = InheritMeta("base/unit.lua")
