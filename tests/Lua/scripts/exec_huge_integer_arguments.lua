-- Integer arguments far outside the C int range (infinities, NaN, 2^40) are
-- read safely: they saturate, and the functions answer with their usual errors
-- or results instead of undefined conversions.
local function strip(m) return (string.gsub(tostring(m), "^[^:]*:%d+: ", "")) end
local big, nan = 1/0, 0/0
for _, case in ipairs({
  {"setfenv(inf)", function() return setfenv(big, {}) end},
  {"setfenv(-inf)", function() return setfenv(-big, {}) end},
  {"getfenv(2^40)", function() return getfenv(2 ^ 40) end},
  {"string.sub(inf)", function() return string.sub("abc", -big, big) end},
  {"string.rep(nan)", function() return string.rep("x", nan) end},
  {"string.byte(2^40)", function() return string.byte("abc", 2 ^ 40) end},
  {"table.insert(pos inf)", function() local t = {1} table.insert(t, big, 2) return t[1] end},
  {"math.random(2^40)", function() return math.random(-big, big) > -big end},
  {"debug.getinfo(inf)", function() return debug.getinfo(big) end},
}) do
  local ok, result = pcall(case[2])
  print(case[1], ok, strip(result))
end
