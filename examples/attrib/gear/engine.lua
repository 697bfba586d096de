-- gear/engine.lua
GameData = { name = "diesel engine", power = 350, noise = 0.8 }
