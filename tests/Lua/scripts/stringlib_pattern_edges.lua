-- pattern details: zero bytes in patterns, position captures, the matcher's
-- state between attempts, and positions that are huge or not numbers

local function count(...) return arg.n end
local function show(...)
  local t = {}
  for i = 1, arg.n do t[i] = tostring(arg[i]) end
  return table.concat(t, " ")
end

-- a pattern is read by its length, so a zero byte is an ordinary character
print(show(string.find("a\0b", "[\0]")), show(string.find("a\0b", "\0b$")),
      show(string.find("a\0", "a%\0")), show(string.find("x\0y", "%z.")))
print(show(string.gsub("a\0b\0", "\0", "0")))
print(show(string.find("a\0b", "a\0c")), show(string.find("a\0b", "[^\0]+", 2)))

-- a back-reference to a position capture never matches; position captures
-- in a replacement string are written as numbers
print(show(string.find("aa", "()a%1")), show(string.gsub("abc", "()b", "%1")))

-- a "%" at the very end of a replacement adds a zero byte, as Lua 5.0 does
local r, n = string.gsub("abc", "b", "%")
print(string.len(r), string.byte(r, 2), n)

-- each attempt starts afresh: a pattern 150 items deep at every position
print(show(string.gsub(string.rep("a", 300), string.rep("a?", 150), "x")))

-- positions: clamped at both ends, huge values and NaN are not undefined
local nan = 0 / 0
local huge = 2 ^ 1000 -- numerals take no exponent
print(show(string.find("abc", "x*", 10)), show(string.find("abc", "b", -huge)),
      show(string.find("abc", "c", nan)), show(string.find("abc", "c", huge)))
print(string.sub("hello", 2, huge), string.sub("hello", -huge), string.sub("hello", nan),
      "[" .. string.sub("hello", huge) .. "]", string.sub("hello", 2, -huge) == "")
print(count(string.byte("abc", huge)), count(string.byte("abc", -huge)), count(string.byte("abc", nan)))
print("[" .. string.rep("ab", nan) .. "]", "[" .. string.rep("ab", -huge) .. "]",
      string.len(string.rep("", huge)))
print(pcall(string.char, huge))
print(pcall(string.char, -huge))
print(string.byte(string.char(nan)), show(string.gsub("aaa", "a", "b", huge)),
      show(string.gsub("aaa", "a", "b", -huge)), show(string.gsub("aaa", "a", "b", nan)))
