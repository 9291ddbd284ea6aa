#!/usr/bin/env python3
"""Helpers of scripts/bench: the sign-in flow, token and session seeding
through the service, idle connections, the hostile-body phase, the bcrypt
rate, and the result table. One subcommand each; see main()."""
import base64
import concurrent.futures
import hashlib
import http.client
import json
import multiprocessing
import os
import secrets
import socket
import sys
import threading
import time
import urllib.parse
import warnings


def conn(base):
    u = urllib.parse.urlparse(base)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=30)


def call(c, method, path, body=None, headers=None):
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    return r.status, dict(r.getheaders()), r.read()


def basic(client_id, secret):
    q = urllib.parse.quote
    return "Basic " + base64.b64encode(("%s:%s" % (q(client_id, safe=""), q(secret, safe=""))).encode()).decode()


def env_client():
    return os.environ["CLIENT_ID"], os.environ["CLIENT_SECRET"], os.environ["CLIENT_REDIRECT_URIS"].split(",")[0]


def authorize(c, client_id, redirect_uri, challenge):
    query = urllib.parse.urlencode({"client_id": client_id, "redirect_uri": redirect_uri, "code_challenge": challenge,
                                    "code_challenge_method": "S256", "scope": "profile:read", "state": "bench"})
    status, headers, body = call(c, "GET", "/oauth/authorize?" + query)
    if status != 302:
        sys.exit("authorize: %s %s" % (status, body))
    return urllib.parse.parse_qs(urllib.parse.urlparse(headers["Location"]).query)["session"][0]


def flow(base):
    """Registers a user through the trusted bench client and runs the
    authorization-code flow once; prints the pair and the account as JSON."""
    client_id, client_secret, redirect_uri = env_client()
    email = "bench-%s@example.test" % secrets.token_hex(6)
    password = "bench-password-1"
    c = conn(base)
    status, _, body = call(c, "POST", "/api/v1/auth/register", json.dumps({
        "email": email, "password": password, "first_name": "Bench", "second_name": "User", "sex": "FEMALE",
    }), {"Authorization": basic(client_id, client_secret), "Content-Type": "application/json"})
    if status != 201:
        sys.exit("register: %s %s" % (status, body))
    user_id = json.loads(body)["id"]
    verifier = secrets.token_urlsafe(32)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
    session = authorize(c, client_id, redirect_uri, challenge)
    status, _, body = call(c, "POST", "/oauth/session/login", json.dumps(
        {"session": session, "email": email, "password": password}), {"Content-Type": "application/json"})
    if status != 200:
        sys.exit("login: %s %s" % (status, body))
    code = urllib.parse.parse_qs(urllib.parse.urlparse(json.loads(body)["redirect_url"]).query)["code"][0]
    status, _, body = call(c, "POST", "/oauth/token", urllib.parse.urlencode({
        "grant_type": "authorization_code", "code": code, "redirect_uri": redirect_uri, "code_verifier": verifier,
        "client_id": client_id, "client_secret": client_secret}), {"Content-Type": "application/x-www-form-urlencoded"})
    if status != 200:
        sys.exit("token: %s %s" % (status, body))
    pair = json.loads(body)
    print(json.dumps({"access_token": pair["access_token"], "refresh_token": pair["refresh_token"],
                      "user_id": user_id, "email": email, "password": password}))


def parallel(base, items, work, threads=16):
    """Runs work(connection, item) for every item on a few kept-alive
    connections; returns the results in order."""
    local = threading.local()

    def run(item):
        if not hasattr(local, "c"):
            local.c = conn(base)
        return work(local.c, item)

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return list(pool.map(run, items, chunksize=64))


def access_tokens(base, refresh_file, count, out):
    """Spends count refresh tokens of refresh_file through the token endpoint
    and writes the access tokens issued."""
    client_id, client_secret, _ = env_client()
    with open(refresh_file) as f:
        tokens = [line.strip() for line in f if line.strip()][:count]
    headers = {"Authorization": basic(client_id, client_secret), "Content-Type": "application/x-www-form-urlencoded"}

    def work(c, token):
        status, _, body = call(c, "POST", "/oauth/token",
                               urllib.parse.urlencode({"grant_type": "refresh_token", "refresh_token": token}),
                               headers)
        if status != 200:
            sys.exit("refresh: %s %s" % (status, body))
        return json.loads(body)["access_token"]

    with open(out, "w") as f:
        f.write("\n".join(parallel(base, tokens, work)) + "\n")


def sessions(base, count, out):
    """Starts count authorization sessions and writes their tokens."""
    client_id, _, redirect_uri = env_client()
    challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
    got = parallel(base, range(count), lambda c, _: authorize(c, client_id, redirect_uri, challenge))
    with open(out, "w") as f:
        f.write("\n".join(got) + "\n")


def idle(port, count, ready_file, stop_file, limit_s):
    """Opens count connections to 127.0.0.1:port, makes one request on each
    (so that every one has carried data), and holds them open and silent
    until stop_file appears or limit_s seconds pass."""
    request = b"GET /bench-idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    socks = []
    deadline = time.time() + limit_s
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            socks.append(s)
        for s in socks:
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    sys.exit("idle: a connection closed early")
                got += chunk
            head, _, rest = got.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(rest) < length:
                rest += s.recv(4096)
        with open(ready_file, "w") as f:
            f.write("%d\n" % len(socks))
        while time.time() < deadline and not os.path.exists(stop_file):
            time.sleep(0.2)
        # Still open: the server kept every one of them.
        alive = 0
        for s in socks:
            s.setblocking(False)
            try:
                alive += 1 if s.recv(1) != b"" else 0
            except BlockingIOError:
                alive += 1
        print("idle connections held: %d of %d" % (alive, len(socks)))
    finally:
        for s in socks:
            s.close()


def hostile(port, count, size):
    """Sends count large JSON bodies to the approval endpoint at once, without
    credentials, and counts the answers by status."""
    pad = ",".join(["{}"] * ((size - 64) // 3))
    body = ('{"session":"bench-hostile","allow":true,"pad":[' + pad + ']}').encode()
    barrier = threading.Barrier(count)

    def one(_):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            barrier.wait()
            s.sendall(b"POST /oauth/session/approve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            got = b""
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            s.close()
            return got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/") else "closed"
        except OSError as e:
            return type(e).__name__

    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        answers = list(pool.map(one, range(count)))
    counts = {}
    for a in answers:
        counts[a] = counts.get(a, 0) + 1
    print("hostile bodies: %d x %d kB, answers %s" % (count, len(body) // 1000,
                                                      " ".join("%s:%d" % kv for kv in sorted(counts.items()))))


def _bcrypt_worker(args):
    hashed, seconds = args
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # libcrypt, the same library the service checks passwords with
    n, end = 0, time.time() + seconds
    while time.time() < end:
        if crypt.crypt("bench-password-1", hashed) != hashed:
            raise SystemExit("bcrypt: check failed")
        n += 1
    return n


def bcrypt_rate(workers, seconds):
    """Cost-10 bcrypt checks per second with one process per CPU."""
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt
    hashed = crypt.crypt("bench-password-1", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    start = time.time()
    with multiprocessing.Pool(workers) as pool:
        counts = pool.map(_bcrypt_worker, [(hashed, seconds)] * workers)
    print("%.1f" % (sum(counts) / (time.time() - start)))


def cpu_ticks(pids):
    """Prints the CPU time (user + system, in clock ticks) that the process
    trees rooted at pids have used: each live process's own time and that of
    its children it has reaped."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(entry), fields))
    own = {}
    for kids in children.values():
        for pid, fields in kids:
            own[pid] = sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
    total, todo, seen = 0, [int(p) for p in pids if p], set()
    while todo:
        pid = todo.pop()
        if pid in seen:
            continue
        seen.add(pid)
        total += own.get(pid, 0)
        todo.extend(k for k, _ in children.get(pid, []))
    print(total)


def table(results_file):
    """Prints the table from the key=value lines scripts/bench collected."""
    r = {}
    with open(results_file) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            if k:
                r[k] = v

    def num(key):
        try:
            return float(r[key])
        except (KeyError, ValueError):
            return None

    def fmt(v, digits=0):
        return "-" if v is None else ("%.*f" % (digits, v))

    def ratio(a, b):
        return "-" if not (a and b) else "%.2f" % (a / b)

    def grid(head, lines):
        widths = [max(len(str(x[i])) for x in [head] + lines) for i in range(len(head))]
        out = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(head, widths)) + " |",
               "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        out += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(line, widths)) + " |" for line in lines]
        print("\n".join(out))

    rows = [("introspect", "POST /oauth/introspect", "pgbench introspect"),
            ("me", "GET /api/v1/me", "pgbench me"),
            ("refresh", "POST /oauth/token refresh", "pgbench refresh"),
            ("revoke", "POST /oauth/revoke", "pgbench revoke"),
            ("authorize", "GET /oauth/authorize", "redis SET EX"),
            ("signin", "POST /oauth/session/login", "bcrypt checks"),
            ("me_idle", "GET /api/v1/me, 10k idle", "pgbench me")]
    limit_keys = {"pgbench introspect": "pg_introspect", "pgbench me": "pg_me", "pgbench refresh": "pg_refresh",
                  "pgbench revoke": "pg_revoke", "redis SET EX": "redis_setex", "bcrypt checks": "bcrypt"}
    head = ("route", "Latchkey req/s", "p50 ms", "p99 ms", "peer req/s", "p50 ms", "p99 ms", "bounding limit",
            "limit/s", "L/limit", "L/peer", "L CPU µs/req", "peer CPU µs/req", "L/peer CPU", "steal %")
    lines = []
    for key, name, limit_name in rows:
        if num("lk_%s_rps" % key) is None:
            continue
        lk, peer, limit = num("lk_%s_rps" % key), num("peer_%s_rps" % key), num(limit_keys[limit_name])
        flag = r.get("lk_%s_flag" % key, "") + r.get("peer_%s_flag" % key, "")
        lines.append((name + (" " + flag if flag else ""), fmt(lk), fmt(num("lk_%s_p50" % key), 2),
                      fmt(num("lk_%s_p99" % key), 2), fmt(peer), fmt(num("peer_%s_p50" % key), 2),
                      fmt(num("peer_%s_p99" % key), 2), limit_name, fmt(limit),
                      "-" if not (lk and limit) else "%.2f" % (lk / limit),
                      "-" if not (lk and peer) else "%.2f" % (lk / peer), fmt(num("lk_%s_cpu_us" % key), 1),
                      fmt(num("peer_%s_cpu_us" % key), 1), ratio(num("lk_%s_cpu_us" % key), num("peer_%s_cpu_us" % key)),
                      fmt(num("steal_%s" % key), 1)))
    grid(head, lines)
    # The stores' CPU per request of each row, for Latchkey and the peer.
    store_lines = []
    for key, name, _ in rows:
        if num("lk_%s_rps" % key) is None:
            continue
        store_lines.append((name, fmt(num("lk_%s_pg_us" % key), 1), fmt(num("peer_%s_pg_us" % key), 1),
                            fmt(num("lk_%s_redis_us" % key), 1), fmt(num("peer_%s_redis_us" % key), 1)))
    print()
    grid(("route", "PostgreSQL CPU µs/req (L)", "(peer)", "Redis CPU µs/req (L)", "(peer)"), store_lines)
    base_lines = []
    for key, name in (("introspect", "POST /oauth/introspect"), ("me", "GET /api/v1/me")):
        if num("base_%s_rps" % key) is None:
            continue
        base_lines.append((name, fmt(num("lk_%s_rps" % key)), fmt(num("base_%s_rps" % key)),
                           ratio(num("lk_%s_rps" % key), num("base_%s_rps" % key)), fmt(num("lk_%s_cpu_us" % key), 1),
                           fmt(num("base_%s_cpu_us" % key), 1),
                           ratio(num("lk_%s_cpu_us" % key), num("base_%s_cpu_us" % key)),
                           fmt(num("base_%s_p99" % key), 2)))
    if base_lines:
        print()
        grid(("route", "Latchkey req/s", "baseline req/s", "L/baseline", "L CPU µs/req", "baseline CPU µs/req",
              "L/baseline CPU", "baseline p99 ms"), base_lines)
    if num("lk_reset_known_rps") is not None and num("lk_reset_unknown_rps") is not None:
        print()
        grid(("POST /api/v1/account/password-reset", "req/s", "p50 ms", "p99 ms", "CPU µs/req"),
             [(kind, fmt(num("lk_reset_%s_rps" % kind)), fmt(num("lk_reset_%s_p50" % kind), 2),
               fmt(num("lk_reset_%s_p99" % kind), 2), fmt(num("lk_reset_%s_cpu_us" % kind), 1))
              for kind in ("known", "unknown")] +
             [("known/unknown", ratio(num("lk_reset_known_rps"), num("lk_reset_unknown_rps")),
               ratio(num("lk_reset_known_p50"), num("lk_reset_unknown_p50")),
               ratio(num("lk_reset_known_p99"), num("lk_reset_unknown_p99")),
               ratio(num("lk_reset_known_cpu_us"), num("lk_reset_unknown_cpu_us")))])
    if "lk_me_syscalls" in r:
        print("GET /api/v1/me: %s system calls per request (perf stat, a separate short run)" % r["lk_me_syscalls"])
        if r.get("lk_me_syscalls_by_call"):
            print("  by call: %s" % r["lk_me_syscalls_by_call"])
    extra = [("redis GET/s", "redis_get"), ("redis SET EX/s", "redis_setex"), ("bcrypt cost-10 checks/s", "bcrypt")]
    print("limits: " + ", ".join("%s %s" % (n, fmt(num(k))) for n, k in extra) + ", " +
          ", ".join("pgbench %s %s tps" % (n, fmt(num("pg_" + n))) for n in ("introspect", "me", "refresh", "revoke")))
    print("Latchkey RSS: peak %s MiB over the run before the hostile bodies, %s MiB with %s idle connections held "
          "(%s MiB just before them), peak %s MiB over the whole run including the hostile bodies" % (
              fmt(num("rss_peak_before_hostile_kb") and num("rss_peak_before_hostile_kb") / 1024, 1),
              fmt(num("rss_idle_kb") and num("rss_idle_kb") / 1024, 1), r.get("idle_count", "-"),
              fmt(num("rss_before_idle_kb") and num("rss_before_idle_kb") / 1024, 1),
              fmt(num("rss_peak_kb") and num("rss_peak_kb") / 1024, 1)))
    if "idle_note" in r:
        print(r["idle_note"])
    if "hostile_note" in r:
        print(r["hostile_note"])
    if num("lk_me_rps") and num("lk_me_idle_rps"):
        print("/api/v1/me with the idle connections held: %.2f of its figure without them" % (
            num("lk_me_idle_rps") / num("lk_me_rps")))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "flow":
        flow(args[0])
    elif cmd == "access-tokens":
        access_tokens(args[0], args[1], int(args[2]), args[3])
    elif cmd == "sessions":
        sessions(args[0], int(args[1]), args[2])
    elif cmd == "idle":
        idle(int(args[0]), int(args[1]), args[2], args[3], float(args[4]))
    elif cmd == "hostile":
        hostile(int(args[0]), int(args[1]), int(args[2]))
    elif cmd == "bcrypt":
        bcrypt_rate(int(args[0]), float(args[1]))
    elif cmd == "cpu-ticks":
        cpu_ticks(args)
    elif cmd == "table":
        table(args[0])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
