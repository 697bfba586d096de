-- units/tank.lua: two levels of inheritance, unit -> vehicle -> tank.
GameData = Inherit("base/vehicle.lua")
GameData.cost = 450
GameData.speed = 3
GameData.weapons = { { name = "cannon", damage = 90, range = 30, reload = 4 } }
MetaData = InheritMeta("base/vehicle.lua")
