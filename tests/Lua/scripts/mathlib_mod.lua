-- math.mod takes whole numbers through integers and everything else through
-- fmod: the results, the sign of zero results included, are fmod's.
local cases = {{7,3},{-7,3},{7,-3},{-7,-3},{6,3},{-6,3},{0,5},{-0,5},{5.5,2},{2^53,3},{2^53+2,3},{-2^53,7},{10^300,7},{7,0},{0,0},{-4,2},{4,-2},{1/0,2},{3,1/0},{-3,1/0}}
for _, c in ipairs(cases) do
  local r = math.mod(c[1], c[2])
  io.write(string.format("%s %s -> %s %s\n", tostring(c[1]), tostring(c[2]), tostring(r), tostring(1/r)))
end
