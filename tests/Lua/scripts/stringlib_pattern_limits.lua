-- pattern matching under hostile patterns and subjects: deep patterns end in
-- a catchable error, long subjects with repetitions do not recurse per character

local function strip(m) return (string.gsub(m, "^[^:]*:%d+: ", "")) end
local function try(f, ...)
  local ok, m = pcall(f, unpack(arg))
  if ok then return "ok" end
  return strip(m)
end

-- one nested call per optional item: a million of them is too complex for
-- every function that matches, and the state stays usable afterwards
local subject, deep = string.rep("a", 2 ^ 20), string.rep(".?", 2 ^ 20)
print("find", try(string.find, subject, deep))
print("gsub", try(string.gsub, subject, deep, "x"))
print("gfind", try(function() for _ in string.gfind(subject, deep) do end end))
print("after", string.find("still works", "w(or)k"))

-- the same for the other items that nest: *, -, ? and captures (captures
-- reach their own limit of 32 first)
for _, item in ipairs({"a*", "a-", "%a?", "()", "(a)"}) do
  print(item, try(string.find, string.rep("a", 1000), string.rep(item, 1000)))
end

-- a moderate depth is fine: 150 optional items, 30 captures
print(string.find(string.rep("a", 150), string.rep(".?", 150)))
print(string.find(string.rep("ab", 30), string.rep("(a)b", 30) .. "$") ~= nil)
print(try(string.find, string.rep("a", 40), string.rep("(a)", 33)))

-- single-character repetitions iterate: a million-character subject
local long = string.rep("x", 1000000)
print(string.find(long, "^x*$"))
print(string.find(long .. "y", "x-y"))
print(string.find(long, "^[^y]+"))
local replaced, count = string.gsub(long, "x", "")
print(string.len(replaced), count)
print(string.gsub(long, "(x+)", "<%1>") == "<" .. long .. ">")
