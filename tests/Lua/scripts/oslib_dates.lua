-- os.date and os.time beyond the fixed-format cases: local time tables,
-- round trips, unrepresentable times, and field conversions

local function strip(m) return (string.gsub(m, "^[^:]*:%d+: ", "")) end

-- a local date table has the same fields as a UTC one, isdst a boolean
local now = os.time()
local lt = os.date("*t", now)
local keys = {}
for k, v in pairs(lt) do table.insert(keys, k .. ":" .. type(v)) end
table.sort(keys)
print(table.concat(keys, " "))

-- converting the table back gives the same time (isdst taken from the table)
print(os.time(lt) == now)

-- os.date() is the "%c" form of now, which is always 24 characters in the C locale
local c1, c2 = os.date(), os.date("%c")
print(type(c1), string.len(c1), string.len(c2))

-- a time far outside any calendar gives nil instead of failing
print(os.date("!%Y", 10 ^ 300), os.date("!*t", -10 ^ 300))

-- fields that are not numbers take the defaults; extra fields are ignored
local base = os.time{year = 2001, month = 6, day = 15, hour = 12}
print(os.time{year = 2001, month = 6, day = 15, hour = "x", min = {}, extra = 1} == base)
print(os.time{year = 2001, month = 6, day = 15, hour = 12.9} == base)

-- a field that is present but not a number counts as missing
print(pcall(os.time, {year = 2001, month = 6, day = "fifteenth"}))

-- the date table can come with a metatable; fields are read through it
local proxy = setmetatable({}, {__index = {year = 2001, month = 6, day = 15}})
print(os.time(proxy) == base)

-- UTC dates of negative and large times
print(os.date("!%Y-%m-%d %H:%M:%S", -1000000000), os.date("!%Y-%m-%d", 4102444800))
