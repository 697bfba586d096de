-- Precompiled chunks with one byte changed, accepted by loadstring: with the byte that
-- holds the NEWTABLE instruction's size hint set to 255, the hint decodes with a shift
-- of 62 bits (undefined behaviour in decodeFloatingByte). Every position is tried, since
-- the offset depends on the chunk name stored in the dump. Expected: loadstring refuses
-- such chunks, or running them fails with an error; never undefined behaviour or a crash.
local s = string.dump(function(a, b) local t = {a, b} for i = 1, 10 do t[i] = i * a end return t end)
for i = 1, string.len(s) do
    local f = loadstring(string.sub(s, 1, i - 1) .. string.char(255) .. string.sub(s, i + 1))
    if f then pcall(f, 1, 2) end
end
print("survived every changed byte")
