local t = { leaf = true } for i = 1, 99 do t = { t } end deep = t
local w = { "leaf" } for i = 1, 10 do local n = {} for j = 1, 31 do n[j] = j end n[32] = w w = n end wide = w
