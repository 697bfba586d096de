local cache = setmetatable({}, {__mode = "k"})
local values = setmetatable({}, {__mode = "v"})
do
  local key = {}
  cache[key] = "temp"
  values[1] = {}
  values[2] = "kept"
end
collectgarbage()
local n = 0
for k in pairs(cache) do n = n + 1 end
print(n, values[1], values[2], collectgarbage(1000), gcinfo())
local p = newproxy and newproxy(true)
if p then getmetatable(p).__gc = function() print("collected") end end
p = nil
collectgarbage()
