-- base/unit.lua: what every unit starts from. Derived units Inherit this table and
-- change what makes them different; the tooltips live in MetaData.
GameData = {
    health = 100,
    speed = 4,
    sight = 20,
    cost = 60,
    armour = { kind = "light", value = 2 },
    weapons = {},
}

MetaData = {
    health = { tip = "hit points", min = 1, max = 5000 },
    speed = { tip = "tiles per second", min = 0, max = 12 },
    cost = { tip = "gold to train", min = 0, max = 2000 },
}
