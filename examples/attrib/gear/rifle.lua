-- gear/rifle.lua
GameData = { name = "rifle", damage = 12, range = 18, reload = 1.5 }
