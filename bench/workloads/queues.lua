-- queues: work lists built on table.insert and table.remove: a FIFO queue
-- for a breadth-first search over a grid map, a stack for a depth-first
-- flood fill, and a binary heap as a priority queue for a shortest-path
-- search, as an AI or a path planner in game scripts does.
local insert, remove, getn = table.insert, table.remove, table.getn
local floor, format = math.floor, string.format

local W, H = 60, 60
local function make_map(seed)
  local map = {}
  for y = 1, H do
    local row = {}
    for x = 1, W do
      seed = seed * 16807 - floor(seed * 16807 / 2147483647) * 2147483647
      local wall = (seed - floor(seed / 100) * 100) < 22
      if x == 1 and y == 1 then wall = false end
      row[x] = wall and 1 or 0
    end
    map[y] = row
  end
  return map
end

local dirs = { { 1, 0 }, { -1, 0 }, { 0, 1 }, { 0, -1 } }

local function bfs(map)
  local dist = {}
  for y = 1, H do dist[y] = {} end
  local queue = { { 1, 1 } }
  dist[1][1] = 0
  local reached, far = 1, 0
  while getn(queue) > 0 do
    local cell = remove(queue, 1)
    local x, y = cell[1], cell[2]
    local d = dist[y][x]
    for i = 1, 4 do
      local nx, ny = x + dirs[i][1], y + dirs[i][2]
      if nx >= 1 and nx <= W and ny >= 1 and ny <= H and map[ny][nx] == 0 and not dist[ny][nx] then
        dist[ny][nx] = d + 1
        reached = reached + 1
        if d + 1 > far then far = d + 1 end
        insert(queue, { nx, ny })
      end
    end
  end
  return reached, far
end

local function flood(map)
  local seen = {}
  local regions = 0
  local largest = 0
  for y = 1, H do
    for x = 1, W do
      local key = y * 1000 + x
      if map[y][x] == 0 and not seen[key] then
        regions = regions + 1
        local size = 0
        local stack = { key }
        seen[key] = true
        while getn(stack) > 0 do
          local k = remove(stack)
          size = size + 1
          local cy, cx = floor(k / 1000), k - floor(k / 1000) * 1000
          for i = 1, 4 do
            local nx, ny = cx + dirs[i][1], cy + dirs[i][2]
            local nk = ny * 1000 + nx
            if nx >= 1 and nx <= W and ny >= 1 and ny <= H and map[ny][nx] == 0 and not seen[nk] then
              seen[nk] = true
              insert(stack, nk)
            end
          end
        end
        if size > largest then largest = size end
      end
    end
  end
  return regions, largest
end

-- binary heap of { cost, x, y }
local function heap_push(h, item)
  insert(h, item)
  local i = getn(h)
  while i > 1 do
    local p = floor(i / 2)
    if h[p][1] <= h[i][1] then break end
    h[p], h[i] = h[i], h[p]
    i = p
  end
end

local function heap_pop(h)
  local top = h[1]
  local last = remove(h)
  local n = getn(h)
  if n > 0 then
    h[1] = last
    local i = 1
    while true do
      local l, r, m = i * 2, i * 2 + 1, i
      if l <= n and h[l][1] < h[m][1] then m = l end
      if r <= n and h[r][1] < h[m][1] then m = r end
      if m == i then break end
      h[m], h[i] = h[i], h[m]
      i = m
    end
  end
  return top
end

local function dijkstra(map)
  local best = {}
  local h = {}
  heap_push(h, { 0, 1, 1 })
  local settled, total = 0, 0
  while getn(h) > 0 do
    local item = heap_pop(h)
    local c, x, y = item[1], item[2], item[3]
    local key = y * 1000 + x
    if not best[key] then
      best[key] = c
      settled = settled + 1
      total = total + c
      for i = 1, 4 do
        local nx, ny = x + dirs[i][1], y + dirs[i][2]
        if nx >= 1 and nx <= W and ny >= 1 and ny <= H and map[ny][nx] == 0 and not best[ny * 1000 + nx] then
          -- moving costs more on odd rows
          heap_push(h, { c + 1 + (ny - floor(ny / 2) * 2) * 2, nx, ny })
        end
      end
    end
  end
  return settled, total
end

local check = 0
for round = 1, 28 do
  local map = make_map(round * 7919)
  local a, b = bfs(map)
  local c, d = flood(map)
  local e, f = dijkstra(map)
  check = check + a + b * 3 + c * 5 + d * 7 + e * 11 + f
end
print(format("queues check=%d", check))
