-- the scanner: comments, line counting, long strings and odd bytes

local function try(src)
  local f, err = loadstring(src, "=lex")
  if not f then return "error: " .. err end
  local ok, v = pcall(f)
  if not ok then return "runtime: " .. v end
  return "value: " .. tostring(v)
end

-- long comments nest like long strings; "--[" alone is a short comment
print(try("--[[ a [[ b ]] c ]] return 1"))
print(try("--[ not long\nreturn 2"))
print(try("--[[\n]] return 3 --[[ trailing"))
print(try("return 4 -- comment at the end without newline"))

-- only \n ends a line: \r\n counts once, \n\r once, a lone \r not at all
print(try("\n\r\n\rerror('x')"))
print(try("x = 1\r\n\r\nerror('y')"))
print(try("x = 1\ry = 2\rerror('z')"))
print(try("local s = [[\r\n]] error('w')"))

-- the first newline of a long string is dropped, later ones kept; \r is kept
local s = loadstring("return [[\nA\n]]")()
print(string.len(s), string.byte(s, 1), string.byte(s, 2))
s = loadstring("return [[\r\nB]]")()
print(string.len(s), string.byte(s, 1), string.byte(s, 2), string.byte(s, 3))
print(try("return [[a]]..[[b]]"), try("return [[]]"))

-- a first line starting with # is skipped
print(try("#!/usr/bin/env ostrel-lua\nreturn 'script'"))
print(try("#only a comment line"))
print(try(" #not first"))

-- escapes at their limits
s = "\0\00\000\255\2550"
local codes = {}
for i = 1, string.len(s) do codes[i] = string.byte(s, i) end
print(string.len(s), table.concat(codes, " "))
print(try("return '\\256'"), try("return 'a\\999'"))
print(try("return '\\\"\\'\\\\'"))

-- control characters outside strings are errors; inside strings they are data
print(try("x = 1 \1"))
print(try("return '\1\127'") == "value: \1\127")
print(try("\127"))
-- a byte above 127 is a token of its own, never part of a name
print(try("x\200 = 1"))
print(try("return '\200'") == "value: \200")

-- the message shows the text scanned so far
print(try("x = 'abc\ndef'"))
print(try("x = \"tab\\tpart\n"))
print(try("return 1.5.5"))
print(try("return 2e"))
