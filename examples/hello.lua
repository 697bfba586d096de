-- A first script for the stand-alone interpreter (ostrel-lua examples/hello.lua): a
-- few values, a table walked in order, a closure and a protected call.
print("Hello from Ostrel, running " .. _VERSION)

local units = { scout = 80, tank = 450, artillery = 600 }
local names = {}
for name in pairs(units) do
    table.insert(names, name)
end
table.sort(names)
for i = 1, table.getn(names) do
    print(string.format("%-10s costs %4d", names[i], units[names[i]]))
end

local function counter()
    local count = 0
    return function()
        count = count + 1
        return count
    end
end
local next_id = counter()
next_id()
print("next ids: " .. next_id() .. ", " .. next_id())

local ok, message = pcall(function() error("scripts report errors to their caller") end)
print("pcall caught an error: " .. tostring(not ok) .. " (" .. message .. ")")
