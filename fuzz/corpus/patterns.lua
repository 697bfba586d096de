local s = "key1 = value1, key2 = 42; [nested (parens (here))]"
for k, v in string.gfind(s, "(%w+)%s*=%s*(%w+)") do print(k, v) end
print(string.find(s, "%b()"), string.find(s, "^key"), string.find(s, "42", 1, true))
print(string.gsub(s, "%d+", function(d) return tostring(d * 2) end))
print(string.gsub("hello world", "(o)", "[%1]", 1))
print(string.gsub("abc", "", "-"), string.gsub("a.b.c", "%.", "%%"))
print(string.format("%5.2f|%-5d|%q|%x|%s|%c", 3.14159, 42, "a\nb\"c\0d", 255, "str", 65))
print(string.rep("ab", 3), string.sub("hello", -3, -2), string.byte("A"), string.char(72, 105))
print(string.upper("mixed Case"), string.len("\0\1\2"), string.find("[a-z]", "[%[%]]"))
print(string.find("  trim  ", "^%s*(.-)%s*$"), string.find("f(a,b)", "%((.*)%)"))
