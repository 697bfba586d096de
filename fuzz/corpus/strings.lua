local s = "line one\nline two\r\n\ttabbed \"quoted\" \\ back \65\066\0067 [[not long]]"
local long = [[
first [[nested]] line
second line]]
print(s, long, string.len(long), 'single \'quoted\'', "\a\b\f\v")
local parts = {}
for w in string.gfind("the quick brown fox", "%a+") do table.insert(parts, string.upper(w)) end
print(table.concat(parts, " "), string.rep("-", 20), string.lower("ÄBC"), "x" .. 1 .. 2.5)
-- comment
--[[ long
comment ]]
print(3.25, .5, 5., 100000000000000)
