-- generators: coroutines as generators and pipelines (a producer of
-- tokens, filters and a consumer joined by coroutine.wrap), a tree walked
-- by a recursive generator, and closures as stateful iterators in generic
-- for loops.
local wrap, yield, create, resume, status = coroutine.wrap, coroutine.yield, coroutine.create, coroutine.resume, coroutine.status
local floor, format, getn = math.floor, string.format, table.getn

local function range(n)
  return wrap(function() for i = 1, n do yield(i) end end)
end

local function filter(pred, gen)
  return wrap(function()
    for v in gen do if pred(v) then yield(v) end end
  end)
end

local function map(f, gen)
  return wrap(function()
    for v in gen do yield(f(v)) end
  end)
end

local function take(n, gen)
  return wrap(function()
    for i = 1, n do
      local v = gen()
      if v == nil then return end
      yield(v)
    end
  end)
end

-- a binary tree walked in order by a recursive generator
local function build(lo, hi)
  if lo > hi then return nil end
  local mid = floor((lo + hi) / 2)
  return { value = mid, left = build(lo, mid - 1), right = build(mid + 1, hi) }
end

local function walk(node)
  if node then
    walk(node.left)
    yield(node.value)
    walk(node.right)
  end
end

-- closures as iterators: a stateless-looking iterator with hidden state
local function chars_of(words)
  local i, j = 1, 0
  return function()
    while words[i] do
      j = j + 1
      if j <= string.len(words[i]) then return string.byte(words[i], j), i end
      i, j = i + 1, 0
    end
  end
end

local words = {}
for i = 1, 50 do words[i] = "word" .. i .. string.rep("x", i - floor(i / 6) * 6) end
local tree = build(1, 2000)

local check = 0
for round = 1, 170 do
  for v in map(function(x) return x * 3 end, filter(function(x) return x - floor(x / 3) * 3 ~= 0 end, range(12000))) do
    check = check + v
  end
  for v in take(500, range(1000000)) do check = check + 1 end
  local co = create(function() walk(tree) end)
  local n = 0
  while true do
    local ok, v = resume(co)
    if not ok or status(co) == "dead" then break end
    n = n + 1
    check = check + v
  end
  check = check + n
  for c, w in chars_of(words) do check = check + c + w end
  check = check - floor(check / 1000000007) * 1000000007
end
print(format("generators check=%d", check))
