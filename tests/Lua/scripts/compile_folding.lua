-- expressions on literals give the same results whether or not they are folded

print(1 + 2 * 3, 7 / 2, 2 - 5, 10 / 4 * 2, 1 / 3 * 3 == 1)
print(0.1 + 0.2 == 0.3, 0.1 + 0.2, 100000 * 100000)
-- negative zero: made at run time it stays -0, a literal -0 is the constant 0
print(0 * -1, 0 / -5, -0, - -0, 1 / (0 * -1))
-- division by zero and NaN are left to run time
print(1 / 0, -1 / 0, 0 / 0 ~= 0 / 0)
-- strings are converted at run time, not folded
print("10" + 1, "3" * "4", 10 .. 20)
-- ^ always calls the global __pow, even on two literals
__pow = function(a, b) return "pow(" .. a .. "," .. b .. ")" end
print(2 ^ 3, 2 ^ -1)
__pow = nil
print(pcall(loadstring("return 2 ^ 2", "=pow")))
-- not of a literal, and unary minus of expressions
local x = 5
print(not nil, not 1, not "", -x, - -x, -(x + 1), -(-x))
-- long left-associative chains
print(1 - 1 - 1 - 1, 2 / 2 / 2, 1 .. 2 .. 3 .. 4)
