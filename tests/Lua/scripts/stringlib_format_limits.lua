-- string.format: formats that end inside an item, integer conversions of
-- numbers outside the C int range, and items at the size limits
-- (numerals have no exponent here, so large numbers are computed)

local huge = 2 ^ 1000

local function try(fmt, ...)
  local ok, m = pcall(string.format, fmt, unpack(arg))
  if ok then return "[" .. m .. "]" end
  return (string.gsub(m, "^[^:]*:%d+: ", ""))
end

-- a format ending inside an item is an invalid option, never a read past the end
for _, f in ipairs({"%", "abc%", "%-", "%5", "%5.", "%.", "%#0", "%%%"}) do
  print(f, try(f, 1))
end

-- integer conversions truncate toward zero and wrap modulo 2^32 into a
-- 32-bit int (%d %i %c) or unsigned int (%o %u %x %X)
local ints = {
  {"%d", 2 ^ 31}, {"%d", -2 ^ 31}, {"%d", -2 ^ 31 - 1}, {"%d", 2 ^ 32 + 7}, {"%d", -1.9},
  {"%i", 1000000000000000}, {"%5d", 2 ^ 32 - 3}, {"%x", -1}, {"%X", -2}, {"%u", -1},
  {"%u", 2 ^ 32}, {"%u", 2 ^ 32 + 5}, {"%o", -1}, {"%x", huge}, {"%5.3x", 2 ^ 40 + 255},
  {"%c", 256 + 65}, {"%c", -191},
}
for _, c in ipairs(ints) do
  print(c[1], try(c[1], c[2]))
end

-- infinities and NaN have no integer value; floating conversions take them
local nonFinite = {1 / 0, -1 / 0, 0 / 0}
for i = 1, 3 do
  print(try("%d", nonFinite[i]), try("%x", nonFinite[i]), try("%c", nonFinite[i]))
end
print(try("%.0f", 2 ^ 63), try("%d", nil))

-- every item fits its buffer: the widest %f and %e have two-digit widths and precisions
print(string.len(string.format("%99.99f", 10 ^ 308)), string.len(string.format("%-99.99e", -10 ^ -308)))
print(string.len(string.format("%99s", "x")), string.len(string.format("%-99.99s", string.rep("y", 500))))

-- %s: a short string stops at a zero byte, a long one without precision is copied whole
local zeros = string.rep("a\0", 60)
print(string.len(string.format("%s", "a\0b")), string.len(string.format("%s", zeros)),
      string.len(string.format("%.5s", zeros)), string.len(string.format("%s|", zeros)))
print(string.format("%5s|%-5s|%.2s|%5.1s|", "ab", "ab", "abc", "xyz"))

-- long formats and long results go through the buffer in pieces
print(string.len(string.format(string.rep("x", 10000) .. "%d", 5)),
      string.len(string.format("%s%s", string.rep("a", 5000), string.rep("b", 5000))))
