-- os.tmpname, os.remove, os.rename and os.execute

-- tmpname creates the file itself (so no other process can take the name),
-- empty, and returns a fresh name each time
local n1, n2 = os.tmpname(), os.tmpname()
print(type(n1), n1 ~= n2, string.len(n1) > 0)
local f = io.open(n1)
print(io.type(f), string.len(f:read("*a")))
f:close()
f = io.open(n1, "w")
f:write("in a temporary file")
f:close()

-- rename moves the content; the old name is gone
print(os.rename(n1, n2))
f = io.open(n2)
print(f:read("*a"))
f:close()
print(io.open(n1) == nil)

-- failures: nil, a message naming the file, and the error number
local ok, msg, code = os.remove(n1)
print(ok, msg == n1 .. ": No such file or directory", code)
ok, msg, code = os.rename(n1, n2)
print(ok, msg == n1 .. ": No such file or directory", code)
print(os.remove(n2))
local function strip(m) return (string.gsub(m, "^[^:]*:%d+: ", "")) end
print(pcall(function() local ok, m = pcall(os.remove) return ok, m end))
ok, msg = pcall(function() return os.rename("x") end)
print(ok, strip(msg))

-- execute returns the raw status of the command
print(os.execute("exit 0"), os.execute("exit 3"), os.execute() ~= 0)
local name = "oslib_files.tmp"
print(os.execute("echo from the shell > " .. name))
f = io.open(name)
print(f:read("*l"))
f:close()
print(os.remove(name))
