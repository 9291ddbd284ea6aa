-- wrk script: GET /oauth/authorize for the bench client; every answer must be
-- the redirect to the sign-in page. Prints one RESULT line like the peer's
-- scripts do, so scripts/bench reads both alike.
--
--   CLIENT_ID=... REDIRECT_URI=... wrk -t3 -c64 -d10s --latency -s bench/wrk/authorize.lua "$BASE_URL"
local threads = {}

function setup(thread)
  thread:set("thread_id", #threads)
  threads[#threads + 1] = thread
end

local function enc(s)
  return (s:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", c:byte()) end))
end

local target
function init(args)
  target = "/oauth/authorize?client_id=" .. enc(os.getenv("CLIENT_ID")) .. "&redirect_uri=" ..
           enc(os.getenv("REDIRECT_URI")) .. "&scope=profile%3Aread&state=bench" ..
           "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
end

function request() return wrk.format("GET", target) end

function response(status, headers, body)
  local location = headers["Location"] or headers["location"] or ""
  if status == 302 and location:find("/oauth?session=", 1, true) then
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
  io.write(string.format("RESULT wrk authorize rps=%.1f ok_rps=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f " ..
    "max_ms=%.3f requests=%d ok=%d bad=%d threads_exhausted=0\n", summary.requests / secs, ok / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000, summary.requests, ok, bad))
  if sample then io.write("  first unexpected response: " .. sample .. "\n") end
end
