-- Drives GET /api/v1/me and the refresh grant through one address. Each wrk
-- thread holds refresh tokens of its own (lines of REFRESH_FILE, dealt out
-- by thread) and spends each one exactly once, keeping the token that the
-- answer brings; with no token at hand it reads the profile instead.
-- ACCESS_TOKEN is the token for the profile reads. At the end, one line:
--   load: requests=N ok=N failed=N refreshes=N socket_errors=N
-- and one line for each failed answer: its status and the start of its body.
local threads = {}
local counter = 0

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local queue = {}
local access = os.getenv("ACCESS_TOKEN")
local client = os.getenv("CLIENT_AUTH")
requests_done, ok, failed, refreshes = 0, 0, 0, 0
failures = ""

local function failure(status, body)
  failed = failed + 1
  failures = failures .. string.format("failed answer: %d %s\n", status, ((body or ""):sub(1, 200):gsub("%s+", " ")))
end

function init(args)
  local n = tonumber(os.getenv("WRK_THREADS"))
  local i = 0
  for line in io.lines(os.getenv("REFRESH_FILE")) do
    if i % n == id then table.insert(queue, line) end
    i = i + 1
  end
end

function request()
  local token = table.remove(queue)
  if token then
    return wrk.format("POST", "/oauth/token", {
      ["Content-Type"] = "application/x-www-form-urlencoded",
      ["Authorization"] = "Basic " .. client,
    }, "grant_type=refresh_token&refresh_token=" .. token)
  end
  return wrk.format("GET", "/api/v1/me", {["Authorization"] = "Bearer " .. access})
end

function response(status, headers, body)
  requests_done = requests_done + 1
  if status ~= 200 then return failure(status, body) end
  local refresh = body:match('"refresh_token":"([^"]+)"')
  if refresh then
    table.insert(queue, refresh)
    refreshes = refreshes + 1
    ok = ok + 1
  elseif body:find('"email"', 1, true) then
    ok = ok + 1
  else
    failure(status, body)
  end
end

function done(summary, latency, reqs)
  local t = {requests = 0, ok = 0, failed = 0, refreshes = 0}
  for _, thread in ipairs(threads) do
    t.requests = t.requests + thread:get("requests_done")
    t.ok = t.ok + thread:get("ok")
    t.failed = t.failed + thread:get("failed")
    t.refreshes = t.refreshes + thread:get("refreshes")
    io.write(thread:get("failures"))
  end
  local e = summary.errors
  io.write(string.format("load: requests=%d ok=%d failed=%d refreshes=%d socket_errors=%d\n", t.requests, t.ok,
    t.failed, t.refreshes, e.connect + e.read + e.write + e.timeout))
end
