-- The scanning loops of find, gfind and gsub skip the starts where the
-- pattern's first character cannot match; every kind of first item must
-- give the results (and the errors) that trying every start gives.
local subject = "ab (cd) x=1 y=22 [z] $5 %q a.b\nend"
local patterns = {
  "x", "(x)=(%d+)", "((y))", "%(", "%b()", "%b[]", "%$%d", "$5", "[xy]=", "[^%a%s]+",
  "%d+", "%D", "%a+$", "^ab", "()=", "%f[%a]%a+", "(%a)%1", ".b", "a*", "q?", "z-]",
  "%%q", "[%]]", "e[n]d$", "\n", "%s%a", "=(%d)(%d)", "[%d%p]+",
}
for _, p in ipairs(patterns) do
  local s, e, c1, c2 = string.find(subject, p)
  local n = 0
  for a in string.gfind(subject, p) do n = n + 1 end
  local replaced, count = string.gsub(subject, p, "<>")
  print(string.format("%-12q %s %s %s %s %d %d %q", p, tostring(s), tostring(e), tostring(c1), tostring(c2),
    n, count, replaced))
end
-- from a given start, and with a limit on replacements
print(string.find(subject, "%d", 12), string.find(subject, "x", 11), string.find(subject, "x", 99))
print(string.gsub(subject, "%d", "#", 2))
print(string.gsub("", "x", "y"), string.gsub("xxx", "x", "y"), string.gsub("abc", "(%w)", "%1%1"))
-- malformed patterns fail where trying every start fails, and only there
for _, p in ipairs({"[a", "q%", "(x", "x)", "%b(", "%1", "[%"}) do
  print(p, pcall(string.find, subject, p), pcall(string.find, "nothing here", p))
end
-- long runs of a set, and sets of ranges, negations, classes and escaped
-- brackets, both where a scan starts and inside a run
local long = string.rep("ab-c]d%_ \t9Z\0", 6) .. "end"
for _, p in ipairs({"[a-c]+", "[^a-c]+", "[%a%-]+", "[^%s%z]+", "[%]%%]+", "[c-a]", "[]]+", "[-_]+",
                    "[%w_]*d", "[%d%u]+", "[^\0]+", "[a-]+", "[%z\t]+" }) do
  local s, e = string.find(long, p, 3)
  local replaced, count = string.gsub(long, "(" .. p .. ")", "<%1>")
  print(string.format("%-10q %s %s %d %q", p, tostring(s), tostring(e), count, replaced))
end
-- a subject without a match comes back as it is, also when it was a number
print(string.gsub(1234, "x", "y"), string.gsub(12.5, "%.", ","), string.gsub("abc", "b*", "-"))
