-- base/vehicle.lua: a unit with an engine. Builds on base/unit.lua and on its metadata.
GameData = Inherit("base/unit.lua")
GameData.health = 400
GameData.armour = { kind = "heavy", value = 8 }
GameData.engine = Reference("gear/engine.lua")

MetaData = InheritMeta("base/unit.lua")
MetaData.fuel = { tip = "seconds of driving", min = 0, max = 600 }
GameData.fuel = 240
