-- The functions the virtual machine runs itself (generic for loops over
-- next and ipairs; type, math.floor, math.abs, math.sqrt, math.mod and
-- string.len): its own step gives what a call of the function gives, and
-- it falls back to the call whenever the call would do something else
-- (convert an argument, raise an error, or be seen by a call hook).
local realNext = next

local t = {10, 20, nil, 40, x = 1, y = 2}
local entries = {}
for k, v in pairs(t) do table.insert(entries, tostring(k) .. "=" .. tostring(v)) end
table.sort(entries)
print(table.concat(entries, " "))

local count = 0
for k in pairs(t) do count = count + 1 end
print("keys", count)
for k, v, extra in next, t do assert(extra == nil) end

for i, v in ipairs(t) do print("ipairs", i, v) end
for i, v in ipairs({}) do print("never") end
-- a control value ipairs does not count from: the call itself runs
for i, v in ipairs, {5, 6, 7}, 0.5 do print("from 0.5", i, v) end
for i, v in ipairs, {5, 6, 7}, -1 do print("from -1", i, v) end

-- fields cleared during a traversal
local u = {a = 1, b = 2, c = 3, d = 4, 5, 6}
local seen = 0
for k in pairs(u) do u[k] = nil; seen = seen + 1 end
print("cleared", seen, next(u))

-- a key that is not in the table, a state that is not a table
print(pcall(function() for k, v in next, {a = 1}, "zz" do end end))
print(pcall(next, {a = 1}, "zz"))
print(pcall(function() for k, v in next, 42 do end end))
print(pcall(function() for k, v in ipairs, 42, 0 do end end))

-- a replaced global next is what pairs hands out and what the loop calls
next = function(tbl, k)
  local nk, nv = realNext(tbl, k)
  if nk then return nk, nv * 100 end
end
for k, v in pairs({z = 3}) do print("replaced next", k, v) end
next = realNext

-- call hooks see every call of the iterator
local calls = 0
local function hook()
  local f = debug.getinfo(2, "f").func
  if f == realNext or f == ipairs or f == type then calls = calls + 1 end
end
debug.sethook(hook, "c")
for k in pairs({1, 2, 3}) do end
for i in ipairs({1, 2}) do end
local kind = type(calls)
debug.sethook()
print("calls seen by the hook", calls)

-- type with one argument and one result, and every other way of calling it
local values = {nil, true, 1, "s", {}, print, coroutine.create(function() end), newproxy()}
for i = 1, 8 do io.write(type(values[i]), " ") end
print()
print(type(1, 2), (type("x")), select and "" or "no select")
local a, b = type({})
print(a, b)
print(pcall(type))
print(type(type))

-- the arithmetic and string builtins, plain and otherwise
local floor, abs, sqrt, mod, len = math.floor, math.abs, math.sqrt, math.mod, string.len
print(floor(3.7), floor(-3.7), floor("2.5"), abs(-4), abs("1.5"), sqrt(16), sqrt(2))
print(mod(7, 3), mod(-7, 3), mod(7.5, 2), mod("9", 4), mod(5, 0), 1 / mod(-6, 3))
print(len("abc"), len(""), len(12345), len("a\0b"))
print(floor(1.5, "extra"), mod(10, 4, 99))
local x, y, z = floor(9.9)
print(x, y, z)
print(floor(2.5), (floor(3.5)))
local function all(...) return arg.n, unpack(arg) end
print(all(floor(1.5)))
print(all(mod(5, 3), len("xy")))
print(pcall(floor))
print(pcall(floor, "x"))
print(pcall(mod, 1))
print(pcall(len, {}))
print(pcall(sqrt, nil))
-- string.byte: whole positions inside the string from either end; every
-- other case (no character there, fractions, conversions) as the call gives
local byte = string.byte
local text = "A\0\255z"
print(byte(text), byte(text, 1), byte(text, 2), byte(text, 3), byte(text, 4), byte(text, -1), byte(text, -4))
print(byte(text, nil), byte(text, 2.9), byte(text, -1.5), byte(text, "3"), byte(12345), byte(12345, -1))
print(all(byte(text, 0)), all(byte(text, 5)), all(byte(text, -5)), all(byte("")), all(byte("", 1)))
print(all(byte(text, 0 / 0)), all(byte(text, 2 ^ 40)), all(byte(text, -2 ^ 40)))
print(all(byte("xy", 2, "extra")), all(byte(text, 4)))
print(pcall(byte))
print(pcall(byte, {}))
print(pcall(byte, "a", "x"))
-- table.getn: the recorded size or the count of a table without a field
-- "n"; a field "n", a non-table and every other case as the call gives
local getn = table.getn
local sized = {1, 2, 3}
table.setn(sized, 7)
local grown = {}
for i = 1, 5 do table.insert(grown, i) end
table.remove(grown)
print(getn({}), getn({1, 2, nil, 4}), getn(sized), getn(grown), getn({n = 2, 1, 2, 3}), getn({n = "4"}))
print(getn({n = -1, 1, 2}), getn({n = "x", 5}), all(getn({1}, "extra")), all(getn(sized)))
print(pcall(getn), pcall(getn, "abc"), pcall(getn, nil))
local counted = 0
debug.sethook(function() if debug.getinfo(2, "f").func == getn then counted = counted + 1 end end, "c")
getn(sized)
debug.sethook()
print("getn calls seen by the hook", counted)
-- a replaced library function is called as itself
math.floor = function(v) return "replaced " .. v end
print(math.floor(1))
math.floor = floor
