-- file handles: wrong self arguments, closed handles, standard files, the collector

local function strip(m) return (string.gsub(m, "^[^:]*:%d+: ", "")) end
local function try(f, ...)
  local ok, m = pcall(f, unpack(arg))
  if ok then return "ok" end
  return strip(m)
end

-- methods called with a dot and no file are argument errors, never crashes
print(try(function() return io.stdin.close() end))
print(try(function() return io.stdin.read() end))
print(try(function() return io.stdout.write() end))
print(try(function() return io.stdin.lines() end))
print(try(function() return io.stdin.seek() end))
print(try(function() return io.stdin.flush() end))
print(try(function() return io.stdin.close("stdin") end))
print(try(function() return io.close({}) end))
print(try(function() return io.close(nil) end))
print(try(function() return io.input(io.stdin, 1) == io.stdin end))

-- tostring of open and closed handles
local f = io.tmpfile()
print(string.find(tostring(f), "^file %(.+%)$") ~= nil, tostring(f) ~= tostring(io.tmpfile()))
f:close()
print(tostring(f), try(function() return tostring(getmetatable(f).__tostring(42)) end))

-- the standard files cannot be closed, by any route
local function shape(...)
  local out = {}
  for i = 1, arg.n do out[i] = type(arg[i]) end
  return table.concat(out, ",")
end
print(shape(io.stdout:close()), shape(io.close(io.stdin)), shape(io.close()))
print(io.type(io.stdout), io.type(io.stdin), io.type(io.stderr))
io.write("stdout still works\n")

-- a closed default output makes io.write and io.flush fail, as does a closed default input for io.lines
local name = "iolib_handles.tmp"
io.output(name)
io.close()
print(try(io.write, "x"), try(io.flush), io.type(io.output()))
io.output(io.stdout)
io.input(name)
io.input():close()
print(try(io.lines), try(io.read, "*l"))
io.input(io.stdin)

-- a file that is never closed is closed by the collector, which writes its buffer out
local function leak()
  local g = io.open(name, "w")
  g:write("written by a file that was collected")
end
-- overwrites the stack slots that leak used, so nothing there keeps the handle
local function scrub()
  local a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16
  local b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b16
end
leak()
scrub()
collectgarbage()
collectgarbage()
local h = io.open(name)
print(h:read("*a"))
h:close()

-- write failures return nil, a message and an error number
h = io.open(name, "r")
local ok, msg, code = h:write("x")
print(ok, type(msg), type(code))
h:close()

-- io.open failures name the file; a bad mode is such a failure too
local r1, m1, c1 = io.open("iolib_no_such_dir/x.tmp", "w")
print(r1, m1, c1)
local r2, m2, c2 = io.open(name, "z")
print(r2, m2 == name .. ": Invalid argument", c2)

print(os.remove(name))
