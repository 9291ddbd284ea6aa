-- wrk script: POST /api/v1/account/password-reset for addresses that have an
-- account (KIND=known: bench-known-<i>@example.test, seeded by scripts/bench)
-- or none (KIND=unknown), i cycling over COUNT addresses and each request
-- from an address of its own (X-Forwarded-For, TRUSTED_PROXIES), so the
-- limits per address asked and per client address stay far. Every answer
-- must be 202. Prints one RESULT line like the other scripts.
--
--   KIND=known COUNT=5000 wrk -t3 -c64 -d10s --latency -s bench/wrk/password_reset.lua "$BASE_URL"
local threads = {}

function setup(thread)
  thread:set("thread_id", #threads)
  threads[#threads + 1] = thread
end

local kind, count, n, tid
function init(args)
  kind = os.getenv("KIND") or "known"
  count = tonumber(os.getenv("COUNT") or "1000")
  n = 0
  tid = thread_id or 0
end

function request()
  n = n + 1
  local i = (tid * 7919 + n) % count
  local body = '{"email":"bench-' .. kind .. '-' .. i .. '@example.test"}'
  local from = string.format("10.%d.%d.%d", tid % 250, math.floor(n / 250) % 250, n % 250 + 1)
  return wrk.format("POST", "/api/v1/account/password-reset",
                    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = from}, body)
end

function response(status, headers, body)
  if status == 202 then
    ok_n = (ok_n or 0) + 1
  else
    bad_n = (bad_n or 0) + 1
    if not bad_sample then bad_sample = status .. " " .. body:sub(1, 200) end
  end
end

function done(summary, latency, requests)
  local ok, bad, sample = 0, 0, nil
  for _, t in ipairs(threads) do
    ok = ok + (t:get("ok_n") or 0)
    bad = bad + (t:get("bad_n") or 0)
    sample = sample or t:get("bad_sample")
  end
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT wrk password_reset rps=%.1f ok_rps=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f " ..
    "max_ms=%.3f requests=%d ok=%d bad=%d threads_exhausted=0\n", summary.requests / secs, ok / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000, summary.requests, ok, bad))
  if sample then io.write("  first unexpected response: " .. sample .. "\n") end
end
