local function pack(...) return arg end
local function count(...) return arg.n end
local t = pack(1, nil, 3)
print(t.n, count(), count(nil, nil), unpack(t))
local function forward(...) return unpack(arg) end
print(forward("a", "b", "c"), select and "has select" or "no select")
local function va(a, b, ...) return a, b, arg.n end
print(va(1), va(1, 2, 3, 4, 5))
print(string.format("%s-%s", forward("x", "y")))
