-- wrk script: POST /oauth/session/login, the sign-in of a trusted client's
-- authorization session, which answers with the redirect carrying the code.
-- A session is spent by its sign-in, so thread k of WRK_THREADS takes lines
-- k, k+N, ... of SESSION_FILE and stops (flagged, figure invalid) when its
-- share runs out. Each request comes from its own address (X-Forwarded-For,
-- believed from a trusted proxy), as sign-ins of many people do, so the
-- per-address limit on sign-in attempts is not what is measured.
--
--   SESSION_FILE=... EMAIL=... PASSWORD=... WRK_THREADS=3 wrk -t3 -c64 -d10s --latency \
--     -s bench/wrk/signin.lua "$BASE_URL"
local threads = {}

function setup(thread)
  thread:set("thread_id", #threads)
  threads[#threads + 1] = thread
end

local sessions, n, i, prefix = {}, 0, 0, ""
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  local stride = tonumber(os.getenv("WRK_THREADS") or "3")
  local f = assert(io.open(os.getenv("SESSION_FILE"), "r"))
  local line_no = 0
  for line in f:lines() do
    if line ~= "" then
      if line_no % stride == thread_id then sessions[#sessions + 1] = line end
      line_no = line_no + 1
    end
  end
  f:close()
  n = #sessions
  prefix = os.getenv("EMAIL") .. '","password":"' .. os.getenv("PASSWORD") .. '"}'
end

function request()
  i = i + 1
  if i > n then
    if not exhausted then exhausted = true; wrk.thread:stop() end
    i = n
  end
  headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", thread_id % 256, math.floor(i / 256) % 256, i % 256)
  return wrk.format("POST", "/oauth/session/login", headers, '{"session":"' .. sessions[i] .. '","email":"' .. prefix)
end

function response(status, hdrs, body)
  if status == 200 and body:find('"redirect_url"', 1, true) then
    ok_n = (ok_n or 0) + 1
  else
    bad_n = (bad_n or 0) + 1
    if not bad_sample then bad_sample = status .. " " .. body:sub(1, 200) end
  end
end

function done(summary, latency, requests)
  local ok, bad, gone, sample = 0, 0, 0, nil
  for _, t in ipairs(threads) do
    ok = ok + (t:get("ok_n") or 0)
    bad = bad + (t:get("bad_n") or 0)
    if t:get("exhausted") then gone = gone + 1 end
    sample = sample or t:get("bad_sample")
  end
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT wrk signin rps=%.1f ok_rps=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f " ..
    "max_ms=%.3f requests=%d ok=%d bad=%d threads_exhausted=%d\n", summary.requests / secs, ok / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000, summary.requests, ok, bad, gone))
  if sample then io.write("  first unexpected response: " .. sample .. "\n") end
  if gone > 0 then io.write("  WARNING: " .. gone .. " thread(s) ran out of sessions: the figure is invalid\n") end
end
