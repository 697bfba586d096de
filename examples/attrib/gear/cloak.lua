-- gear/cloak.lua: shared gear; units Reference it instead of copying its numbers.
GameData = { weight = 2, stealth = 0.75, name = "cloak" }
