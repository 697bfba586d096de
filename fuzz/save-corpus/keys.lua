k = { [1.5] = 1, [-3] = 2, ["12"] = 3, ["end"] = 4, ["a b"] = 5, [true] = 6, [false] = 7, [""] = 8 }
_G["not a name"] = { [0] = "zero", [4294967296] = "big" }
getfenv = "replaced"
