-- Division by a constant takes a short path when the constant is a power of
-- two; every quotient must be the same double as a division by the same
-- value held in a variable, and anything but a number still goes through
-- the metamethod with the constant itself.
local function same(a, b)
  if a ~= a then return b ~= b end
  return a == b and 1 / a == 1 / b
end

local tiny = 2 ^ -1074
local dividends = {1, -1, 3, 7, 0.1, 1 / 3, -2.5, 0, -0 * 1, 2 ^ 1023 * 1.5, -(2 ^ 1023 * 1.5), 2 ^ 1023,
                   tiny, 3 * tiny, 5 * tiny, 2 ^ -1022, 1 / 0, -1 / 0, 0 / 0, 123456789.123}
local checked = 0
local function check(name, constant, divisor, quotient)
  for _, x in ipairs(dividends) do
    local expected = x / divisor
    local got = quotient(x)
    if not same(got, expected) then
      print("differs", name, string.format("%.17g / %.17g: %.17g, not %.17g", x, constant, got, expected))
    end
    checked = checked + 1
  end
end

local d
d = 2 check("2", 2, d, function(x) return x / 2 end)
d = -2 check("-2", -2, d, function(x) return x / -2 end)
d = 0.5 check("0.5", 0.5, d, function(x) return x / 0.5 end)
d = 1 check("1", 1, d, function(x) return x / 1 end)
d = 1024 check("1024", 1024, d, function(x) return x / 1024 end)
d = 2 ^ 1022 check("2^1022", 2 ^ 1022, d, function(x) return x / 2 ^ 1022 end)
d = 2 ^ 1023 check("2^1023", 2 ^ 1023, d, function(x) return x / 2 ^ 1023 end)
d = 2 ^ -1022 check("2^-1022", 2 ^ -1022, d, function(x) return x / 2 ^ -1022 end)
d = 2 ^ -1074 check("2^-1074", 2 ^ -1074, d, function(x) return x / 2 ^ -1074 end)
d = 3 check("3", 3, d, function(x) return x / 3 end)
d = 10 check("10", 10, d, function(x) return x / 10 end)
d = 0 check("0", 0, d, function(x) return x / 0 end)
d = 1 / 0 check("inf", 1 / 0, d, function(x) return x / (1 / 0) end)
print("checked", checked)

-- strings are converted as before; other values reach __div with the constant
print("10" / 4, "3" / 2)
local seen = setmetatable({}, {__div = function(a, b) return b end})
print(seen / 2, seen / 0.25, seen / 3)
print(pcall(function() return {} / 2 end))
