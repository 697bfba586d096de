t = { 1, 2, name = "loop" } t[3] = t t.self = t
t.inner = { up = t, list = { t, 1, 2 } }
me = _G
shared = { 1 } a = { x = shared, y = shared }
