-- wrk script for bench/soak.sh: one kind of request (SOAK_KIND) over and over
-- with random addresses, counting the statuses it gets against those the kind
-- may get. One wrk runs per kind, so each status is known to belong to its kind.
-- The keys come from the environment (SOAK_KEYS, comma-separated). HEAD is
-- left to soak_clients.py: wrk waits for the body a HEAD reply announces.

local keys = {}
for key in string.gmatch(os.getenv("SOAK_KEYS") or "", "[^,]+") do keys[#keys + 1] = key end
local kind = os.getenv("SOAK_KIND") or "lookup"
-- well formed (a valid checksum) but never issued, one per line
local unknown_keys = {}
if os.getenv("SOAK_UNKNOWN_KEYS") then
  for line in io.lines(os.getenv("SOAK_UNKNOWN_KEYS")) do unknown_keys[#unknown_keys + 1] = line end
end

-- the statuses each kind may get
local expected = {
  lookup = {[200] = true},
  churn = {[200] = true},  -- a lookup on a new connection each time
  malformed_key = {[403] = true},
  -- unknown keys a client tries are limited per client: 403, then 429
  unknown_key = {[403] = true, [429] = true},
  bad_address = {[400] = true},
  healthz = {[200] = true},
  key_page = {[200] = true},
}

local function random_ipv4()
  return string.format("%d.%d.%d.%d", math.random(1, 223), math.random(0, 255), math.random(0, 255),
                       math.random(1, 254))
end

local alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
local function random_text(n)
  local t = {}
  for i = 1, n do
    local c = math.random(1, #alphabet)
    t[i] = alphabet:sub(c, c)
  end
  return table.concat(t)
end

local function make()
  local key = keys[math.random(1, #keys)]
  if kind == "lookup" then
    return wrk.format("GET", "/getip?ip=" .. random_ipv4() .. "&key=" .. key)
  elseif kind == "churn" then
    return wrk.format("GET", "/getip?ip=" .. random_ipv4() .. "&key=" .. key, {Connection = "close"})
  elseif kind == "malformed_key" then
    -- the right length and alphabet; the checksum fails but for one in 2^32
    return wrk.format("GET", "/getip?ip=8.8.8.8&key=cvk_" .. random_text(#key - 4))
  elseif kind == "unknown_key" then
    return wrk.format("GET", "/getip?ip=8.8.8.8&key=" .. unknown_keys[math.random(1, #unknown_keys)])
  elseif kind == "bad_address" then
    return wrk.format("GET", "/getip?ip=1.2.3&key=" .. key)
  elseif kind == "healthz" then
    return wrk.format("GET", "/healthz")
  end
  return wrk.format("GET", "/key")
end

local threads = {}
function setup(thread)
  thread:set("id", #threads + 1)
  threads[#threads + 1] = thread
end

-- globals, so that done() can read them from each thread
counts = {} -- status -> count
unexpected = 0

function init(args)
  math.randomseed(os.time() + id * 7919)
end

function request()
  return make()
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
  if not expected[kind][status] then unexpected = unexpected + 1 end
end

function done(summary, latency, requests)
  local total = {}
  local bad = 0
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("counts")) do total[status] = (total[status] or 0) + n end
    bad = bad + thread:get("unexpected")
  end
  local statuses = {}
  for status in pairs(total) do statuses[#statuses + 1] = status end
  table.sort(statuses)
  for _, status in ipairs(statuses) do io.write(string.format("status %s %d %d\n", kind, status, total[status])) end
  local e = summary.errors
  io.write(string.format("errors %s unexpected=%d connect=%d read=%d write=%d timeout=%d\n", kind, bad,
                         e.connect, e.read, e.write, e.timeout))
end
