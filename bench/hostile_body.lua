-- Hostile bodies for wrk: unauthenticated JSON posts to
-- /oauth/session/approve made of many tiny values, so that every request
-- makes the JSON parser allocate as much as such a body can. The size comes
-- from HOSTILE_BODY_BYTES (default 8000, just under the route's 8 KiB limit);
-- a size above the route's limit is refused with 413 before it is read.
--
--   HOSTILE_BODY_BYTES=8000 wrk -t2 -c60 -d20s -s bench/hostile_body.lua http://127.0.0.1:8080
local size = tonumber(os.getenv("HOSTILE_BODY_BYTES") or "8000")
local head = '{"session":"hostile","allow":true,"pad":['
local tail = '0]}'
local count = math.max(0, math.floor((size - #head - #tail) / 2))
local body = head .. string.rep("0,", count) .. tail

wrk.method = "POST"
wrk.path = "/oauth/session/approve"
wrk.headers["Content-Type"] = "application/json"
wrk.body = body

done = function(summary)
  io.write(string.format("hostile body of %d bytes: %d requests, %d answered other than 2xx/3xx\n", #body,
                         summary.requests, summary.errors.status))
end
