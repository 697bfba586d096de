-- Game settings: the defaults, with what a player chose on top, checked as a whole so
-- that every problem is reported at once. A host reads the result by name, for example
--   ostrel run examples/config/settings.lua --get settings.difficulty
local defaults = { difficulty = "normal", max_players = 4, game_speed = 1, fog_of_war = true }
local player = { difficulty = "hard", game_speed = 1.5 }

settings = {}
for key, value in pairs(defaults) do
    if player[key] ~= nil then settings[key] = player[key] else settings[key] = value end
end

local problems = {}
local allowed = { easy = true, normal = true, hard = true }
if not allowed[settings.difficulty] then
    table.insert(problems, "unknown difficulty " .. tostring(settings.difficulty))
end
if settings.game_speed <= 0 or settings.game_speed > 4 then
    table.insert(problems, "game speed out of range: " .. settings.game_speed)
end
if table.getn(problems) > 0 then
    error(table.concat(problems, "; "))
end
