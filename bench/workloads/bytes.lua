-- bytes: byte-level work done in plain Lua where no native helper exists:
-- base64 encoding and decoding with string.byte, string.char and
-- math.floor arithmetic, an Adler-32 checksum, run-length encoding of
-- strings, and a hex dump built with string.format.
local insert = table.insert
local byte, char, sub, len, format, rep = string.byte, string.char, string.sub, string.len, string.format, string.rep
local floor, getn, concat = math.floor, table.getn, table.concat

local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local enc, dec = {}, {}
for i = 1, 64 do
  enc[i - 1] = sub(alphabet, i, i)
  dec[byte(alphabet, i)] = i - 1
end

local function b64encode(s)
  local out = {}
  local n = len(s)
  for i = 1, n - 2, 3 do
    local a, b, c = byte(s, i), byte(s, i + 1), byte(s, i + 2)
    local v = a * 65536 + b * 256 + c
    insert(out, enc[floor(v / 262144)] .. enc[floor(v / 4096) - floor(v / 262144) * 64]
      .. enc[floor(v / 64) - floor(v / 4096) * 64] .. enc[v - floor(v / 64) * 64])
  end
  local rest = n - floor(n / 3) * 3
  if rest == 1 then
    local v = byte(s, n) * 65536
    insert(out, enc[floor(v / 262144)] .. enc[floor(v / 4096) - floor(v / 262144) * 64] .. "==")
  elseif rest == 2 then
    local v = byte(s, n - 1) * 65536 + byte(s, n) * 256
    insert(out, enc[floor(v / 262144)] .. enc[floor(v / 4096) - floor(v / 262144) * 64]
      .. enc[floor(v / 64) - floor(v / 4096) * 64] .. "=")
  end
  return concat(out)
end

local function b64decode(s)
  local out = {}
  for i = 1, len(s), 4 do
    local a, b, c, d = byte(s, i), byte(s, i + 1), byte(s, i + 2), byte(s, i + 3)
    local v = dec[a] * 262144 + dec[b] * 4096
    if d == 61 then
      if c == 61 then
        insert(out, char(floor(v / 65536)))
      else
        v = v + dec[c] * 64
        insert(out, char(floor(v / 65536), floor(v / 256) - floor(v / 65536) * 256))
      end
    else
      v = v + dec[c] * 64 + dec[d]
      insert(out, char(floor(v / 65536), floor(v / 256) - floor(v / 65536) * 256, v - floor(v / 256) * 256))
    end
  end
  return concat(out)
end

local function adler32(s)
  local a, b = 1, 0
  for i = 1, len(s) do
    a = a + byte(s, i)
    if a >= 65521 then a = a - 65521 end
    b = b + a
    b = b - floor(b / 65521) * 65521
  end
  return b * 65536 + a
end

local function rle(s)
  local out = {}
  local i, n = 1, len(s)
  while i <= n do
    local c = byte(s, i)
    local j = i
    while j < n and byte(s, j + 1) == c do j = j + 1 end
    insert(out, format("%d%s", j - i + 1, char(c)))
    i = j + 1
  end
  return concat(out)
end

local function hexdump(s)
  local lines = {}
  for i = 1, len(s), 16 do
    local chunk = sub(s, i, i + 15)
    local hex = {}
    for j = 1, len(chunk) do hex[j] = format("%02x", byte(chunk, j)) end
    insert(lines, format("%08x  %-47s", i - 1, concat(hex, " ")))
  end
  return concat(lines, "\n")
end

-- inputs: a binary-looking string of all byte values and a text with runs
local parts = {}
for i = 0, 255 do insert(parts, char(i)) end
local binary = rep(concat(parts), 8)
local text = rep("aaaabbbcccd" .. rep("e", 20) .. "fgh  ", 200)

local check = 0
for round = 1, 160 do
  local s = binary .. sub(text, 1, round)
  local e = b64encode(s)
  local d = b64decode(e)
  if d ~= s then error("base64 round trip failed in round " .. round) end
  check = check + len(e) + adler32(d)
  local r = rle(text)
  check = check + len(r) + adler32(r)
  check = check + len(hexdump(sub(binary, 1, 1024 + round)))
  check = check - floor(check / 1000000007) * 1000000007
end
print(format("bytes check=%d", check))
