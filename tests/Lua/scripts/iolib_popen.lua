-- io.popen: reading a command's output, writing to its input, closing cleanly

local p = io.popen("echo first; echo second")
print(io.type(p), p:read("*l"), p:read("*a"))
print(p:close(), io.type(p))

-- writing: the command has finished once close returns
local name = "iolib_popen.tmp"
p = io.popen("cat > " .. name, "w")
p:write("through the pipe", "\n", 42, "\n")
print(p:close())
local f = io.open(name)
print(f:read("*a"))
f:close()
os.remove(name)

-- a pipe cannot seek, and a closed pipe is a closed file
p = io.popen("echo x")
local pos, msg = p:seek("set", 0)
print(pos, type(msg))
p:close()
local ok, m = pcall(function() return p:read() end)
print(ok, (string.gsub(m, "^[^:]*:%d+: ", "")))

-- pipes left open are closed by the collector without trouble
for i = 1, 3 do io.popen("echo " .. i) end
collectgarbage()
print("done")
