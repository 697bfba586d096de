-- reading: failures among several formats, zeros in lines, counts, the line iterator

local name = "iolib_read.tmp"
local function writefile(s)
  local f = io.open(name, "wb")
  f:write(s)
  f:close()
end
local function q(v)
  if type(v) == "string" then return "[" .. string.gsub(v, "\n", "~") .. "]" end
  return tostring(v)
end
local function count(...) return arg.n end

-- a failing "*n" after a good one gives nil for that format only
writefile("10 x")
local f = io.open(name)
local a, b = f:read("*n", "*n")
print(a, b, q(f:read("*a")))
f:close()

-- the same through io.read on the default input
io.input(name)
print(io.read("*n", "*n"))
print(count(io.read("*n", "*n", "*l")))
io.input():close()
io.input(io.stdin)

-- a number after blanks and newlines, signs and exponents are read by "*n"
writefile("  \n\t-2.5e2\n+7 .5")
f = io.open(name)
print(f:read("*n", "*n", "*n", "*n"))
f:close()

-- lines keep zero bytes; a last line without newline is still a line
writefile("a\0b\n\0\nend")
f = io.open(name)
local l1, l2, l3, l4 = f:read("*l", "*l", "*l", "*l")
print(string.len(l1), string.byte(l1, 2), string.len(l2), l3, l4)
f:close()

-- a line longer than any internal buffer comes back whole
local long = string.rep("0123456789", 5000)
writefile(long .. "\nshort\n")
f = io.open(name)
local got = f:read()
print(string.len(got), got == long, f:read(), f:read())
f:close()

-- a count reads across lines; "*a" at the end gives an empty string, "*l" nil
writefile("ab\ncd")
f = io.open(name)
print(q(f:read(4)), q(f:read(10)), q(f:read("*a")), q(f:read("*l")), q(f:read(1)), q(f:read(0)))
f:close()

-- file:lines does not close; io.lines does, and its iterator then reports it
writefile("one\ntwo\n")
f = io.open(name)
local seen = {}
for line in f:lines() do table.insert(seen, line) end
print(table.concat(seen, ","), io.type(f), q(f:read("*a")))
f:close()
local it = io.lines(name)
print(it(), it(), it())
print(pcall(it))

-- an iterator of a handle closed meanwhile
f = io.open(name)
it = f:lines()
print(it())
f:close()
local ok, m = pcall(it)
print(ok, (string.gsub(m, "^[^:]*:%d+: ", "")))

print(os.remove(name))
