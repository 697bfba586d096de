GameData = {
  units = {
    scout = {cost = 80, health = 120, armour = "light", weapons = {"rifle"}, flying = false},
    tank = {cost = 450, health = 900, armour = "heavy", weapons = {"cannon", "mg"}, flying = false},
  },
}
local function inherit(parent, overrides)
  local copy = {}
  for k, v in pairs(parent) do copy[k] = v end
  for k, v in pairs(overrides) do copy[k] = v end
  return copy
end
GameData.units.elite_scout = inherit(GameData.units.scout, {cost = 120, health = 150})
local total = 0
for name, unit in pairs(GameData.units) do total = total + unit.cost end
print("total", total)
