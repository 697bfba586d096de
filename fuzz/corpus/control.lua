local sum = 0
for i = 10, 1, -2 do sum = sum + i end
local i = 0
while true do i = i + 1 if i > 5 then break end end
repeat i = i - 1 until i <= 0
local function fact(n) if n <= 1 then return 1 else return n * fact(n - 1) end end
local function tail(n, acc) if n == 0 then return acc end return tail(n - 1, acc + n) end
local a, b, c = (function() return 1, 2, 3 end)()
local x = a and b or c
local y = not nil, not not (nil and 4), 1 == 1.0, "10" + 1, 10 .. 20
print(sum, fact(10), tail(1000, 0), x, y, 2 ^ 10, -3 - 2, 7 / 2, 1 < 2, "a" < "b")
do local z = 1; z = z * 2 end
if sum > 10 then print("big") elseif sum > 5 then print("mid") else print("small") end
