-- units/rifleman.lua
GameData = Inherit("base/unit.lua")
GameData.cost = 75
GameData.weapons = { Reference("gear/rifle.lua") }
MetaData = InheritMeta("base/unit.lua")
