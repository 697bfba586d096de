config = { window = { width = 1280, height = 720, title = "Demo" }, volume = 0.75, muted = false }
items = { "sword", "shield", { name = "potion", count = 3 } }
grid = { { 1, 2 }, { 3, 4 } }
