"""Building blocks for the tests that run several servers at once: PostgreSQL
primaries and standbys, Redis masters, replicas and sentinels, nginx, and
instances of the real service, all on loopback ports of their own under one
throw-away folder. Standard library only."""
import base64
import hashlib
import json
import os
import random
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IS_ROOT = os.geteuid() == 0


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, flush=True)


def fail(message):
    log("FAILED:", message)
    sys.exit(1)


def wait_for(what, check, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except (OSError, ValueError, RuntimeError):
            pass
        time.sleep(interval)
    fail("timed out waiting for " + what)


_taken = set()


def free_port():
    """A loopback port nobody listens on, below the range the kernel hands
    out for outgoing connections."""
    while True:
        port = random.randrange(20000, 32000)
        if port in _taken:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _taken.add(port)
        return port


class Workspace:
    """One folder for everything a test starts; every process started
    through it is stopped at the end, whatever happened."""

    def __init__(self, name):
        self.dir = tempfile.mkdtemp(prefix="latchkey-%s-" % name, dir="/var/tmp")
        os.chmod(self.dir, 0o755)
        self.procs = []
        self.cleanups = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def spawn(self, args, log_name, env=None, cwd=None, user=None):
        if user and IS_ROOT:
            args = ["runuser", "-u", user, "--"] + args
        out = open(self.path(log_name), "ab")
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env, cwd=cwd or self.dir, start_new_session=True)
        self.procs.append(proc)
        return proc

    def close(self):
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception as e:  # keep cleaning up
                log("cleanup:", e)
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        if os.environ.get("LATCHKEY_KEEP_CLUSTER_DIR"):
            log("kept", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- PostgreSQL

def pg_bin(name):
    versions = sorted((d for d in os.listdir("/usr/lib/postgresql") if d.isdigit()), key=int)
    return "/usr/lib/postgresql/%s/bin/%s" % (versions[-1], name)


def as_postgres(args, **kwargs):
    if IS_ROOT:
        args = ["runuser", "-u", "postgres", "--"] + args
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)


class Postgres:
    def __init__(self, ws, name, port=None):
        self.ws = ws
        self.port = port or free_port()
        self.root = ws.path(name)
        self.data = os.path.join(self.root, "data")
        os.makedirs(self.root)
        if IS_ROOT:
            shutil.chown(self.root, "postgres", "postgres")
        os.chmod(self.root, 0o700)
        ws.cleanups.append(self.stop)

    def initdb(self):
        as_postgres([pg_bin("initdb"), "-D", self.data, "-U", "postgres", "--auth=trust", "--encoding=UTF8",
                     "--locale=C.UTF-8"])
        return self

    def base_backup_of(self, primary):
        """A streaming standby of primary."""
        as_postgres([pg_bin("pg_basebackup"), "-h", "127.0.0.1", "-p", str(primary.port), "-U", "postgres",
                     "-D", self.data, "-R", "-X", "stream", "--checkpoint=fast"])
        return self

    def start(self):
        opts = ("-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s -c max_connections=200 "
                "-c fsync=off -c full_page_writes=off -c wal_level=replica -c hot_standby=on" % (self.port, self.root))
        as_postgres([pg_bin("pg_ctl"), "-D", self.data, "-l", os.path.join(self.root, "postgres.log"), "-w",
                     "-t", "60", "-o", opts, "start"])
        return self

    def stop(self, mode="fast"):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            subprocess.run(([ "runuser", "-u", "postgres", "--"] if IS_ROOT else []) +
                           [pg_bin("pg_ctl"), "-D", self.data, "-m", mode, "-w", "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def promote(self):
        as_postgres([pg_bin("pg_ctl"), "-D", self.data, "-w", "promote"])

    def url(self, db="postgres"):
        return "postgres://postgres@127.0.0.1:%d/%s" % (self.port, db)

    def sql(self, text, db="postgres"):
        return psql(self.url(db), text)


def psql(url, text):
    out = subprocess.run(["psql", url, "-XAtq", "-v", "ON_ERROR_STOP=1", "-c", text], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return out.stdout.strip()


def fresh_database(server_url, name):
    """Makes an empty database on the server of server_url (a URL naming
    any database) and returns the URL of the new one."""
    psql(server_url, "DROP DATABASE IF EXISTS %s" % name)
    psql(server_url, "CREATE DATABASE %s" % name)
    parts = urllib.parse.urlsplit(server_url)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, "/" + name, parts.query, ""))


# ---------------------------------------------------------------- Redis

class RESP:
    """A minimal Redis client: one connection, one command at a time."""

    def __init__(self, port, timeout=2.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def __call__(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.sock.sendall(out)
        return self._read()

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _read(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise OSError("connection closed")
                self.buf += chunk
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data.decode(errors="replace")
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._read() for _ in range(n)]
        raise RuntimeError("unexpected reply %r" % line)


def redis_do(port, *args):
    c = RESP(port)
    try:
        return c(*args)
    finally:
        c.close()


class Redis:
    def __init__(self, ws, name, replica_of=None, port=None):
        self.ws = ws
        self.name = name
        self.port = port or free_port()
        self.dir = ws.path(name)
        os.makedirs(self.dir)
        args = ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--dir", self.dir,
                "--save", "", "--appendonly", "no", "--daemonize", "no"]
        if replica_of is not None:
            args += ["--replicaof", "127.0.0.1", str(replica_of.port)]
        self.proc = ws.spawn(args, name + ".log")
        wait_for("redis " + name, lambda: redis_do(self.port, "PING") == "PONG")

    def kill(self):
        self.proc.kill()
        self.proc.wait()


class Sentinel:
    def __init__(self, ws, name, master, master_name="mymaster", quorum=2):
        self.port = free_port()
        d = ws.path(name)
        os.makedirs(d)
        conf = os.path.join(d, "sentinel.conf")
        with open(conf, "w") as f:
            f.write("port %d\nbind 127.0.0.1\ndir %s\n" % (self.port, d))
            f.write("sentinel monitor %s 127.0.0.1 %d %d\n" % (master_name, master.port, quorum))
            f.write("sentinel down-after-milliseconds %s 1000\n" % master_name)
            f.write("sentinel failover-timeout %s 5000\n" % master_name)
            f.write("sentinel parallel-syncs %s 1\n" % master_name)
        binary = shutil.which("redis-sentinel")
        args = [binary, conf] if binary else ["redis-server", conf, "--sentinel"]
        self.proc = ws.spawn(args, name + ".log")
        wait_for("sentinel " + name, lambda: redis_do(self.port, "PING") == "PONG")

    def master_addr(self, master_name="mymaster"):
        return redis_do(self.port, "SENTINEL", "get-master-addr-by-name", master_name)


class FakeSentinel:
    """Answers every command with the address it was given, as a sentinel
    answers where the master is: for naming a server that is no master."""

    def __init__(self, host, port):
        self.port = free_port()
        self.reply = b"*2\r\n$%d\r\n%s\r\n$%d\r\n%d\r\n" % (len(host), host.encode(), len(str(port)), port)
        self.server = socket.create_server(("127.0.0.1", self.port))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                try:
                    if conn.recv(4096):
                        conn.sendall(self.reply)
                except OSError:
                    pass

    def close(self):
        self.server.close()


# ---------------------------------------------------------------- the service

class Instance:
    """One process of the service under test."""

    def __init__(self, ws, name, binary, postgres_url, redis_url, extra_env=None, port=None, wait=True):
        self.name = name
        self.port = port or free_port()
        self.ops_port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        env = dict(os.environ)
        env.update({
            "SERVER_ADDR": "127.0.0.1:%d" % self.port,
            "OPS_ADDR": "127.0.0.1:%d" % self.ops_port,
            "FRONTEND_URL": "http://localhost:3000",
            "POSTGRES_URL": postgres_url,
            "POSTGRES_MIGRATION_FILE_PATH": os.path.join(SOURCE_DIR, "migrations", "schema.sql"),
            "REDIS_URL": redis_url,
            "CLIENT_ID": "cluster-client",
            "CLIENT_SECRET": "cluster-secret",
            "CLIENT_REDIRECT_URIS": "http://localhost:3000/callback",
            "CLIENT_GRANT_TYPES": "authorization_code,refresh_token",
            "JWT_SECRET": "unused",
            "TRUSTED_PROXIES": "127.0.0.1",
        })
        env.update(extra_env or {})
        self.env = env
        self.dir = ws.path(name)
        os.makedirs(self.dir, exist_ok=True)
        self.proc = ws.spawn([os.path.abspath(binary)], name + ".log", env=env, cwd=self.dir)
        self.log_path = ws.path(name + ".log")
        if wait:
            wait_for("instance " + name, lambda: self._answers(), timeout=60)

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def _answers(self):
        if self.proc.poll() is not None:
            with open(self.log_path, errors="replace") as f:
                fail("instance %s exited with %s: %s" % (self.name, self.proc.returncode, f.read()[-2000:]))
        status, _, _ = call(self.base, "GET", "/healthcheck-probe", timeout=2)
        return status == 404

    def signal(self, sig):
        self.proc.send_signal(sig)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


_opener = urllib.request.build_opener(_NoRedirect)


def call(base, method, path, body=None, headers=None, timeout=15):
    """One request; (status, headers, body). A connection failure is status 0."""
    req = urllib.request.Request(base + path, data=body, method=method, headers=headers or {})
    try:
        with _opener.open(req, timeout=timeout) as res:
            return res.status, dict(res.headers), res.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()
    except (urllib.error.URLError, OSError) as e:
        return 0, {}, str(e).encode()


CLIENT_ID = "cluster-client"
CLIENT_SECRET = "cluster-secret"
REDIRECT_URI = "http://localhost:3000/callback"


def _forwarded():
    # Each sign-in comes from an address of its own, so that the sign-in
    # limit (counted per address behind a trusted proxy) never trips.
    return "10.%d.%d.%d" % (random.randrange(256), random.randrange(256), random.randrange(1, 255))


def register_user(base):
    email = "cluster-%s@example.test" % secrets.token_hex(6)
    password = "cluster-password-1"
    basic = base64.b64encode(("%s:%s" % (CLIENT_ID, CLIENT_SECRET)).encode()).decode()
    status, _, body = call(base, "POST", "/api/v1/auth/register", json.dumps({
        "email": email, "password": password, "first_name": "Cluster", "second_name": "User", "sex": "FEMALE",
    }).encode(), {"Authorization": "Basic " + basic, "Content-Type": "application/json",
                  "X-Forwarded-For": _forwarded()})
    if status != 201:
        fail("register: %s %s" % (status, body))
    return email, password


class FlowError(RuntimeError):
    pass


def sign_in(base, email, password, scope="profile:read profile:edit"):
    """Runs the authorization-code flow; returns the token answer, or raises
    FlowError."""
    def fail(message):
        raise FlowError(message)

    verifier = secrets.token_urlsafe(32)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
    query = urllib.parse.urlencode({"client_id": CLIENT_ID, "redirect_uri": REDIRECT_URI,
                                    "code_challenge": challenge, "code_challenge_method": "S256", "scope": scope})
    status, headers, body = call(base, "GET", "/oauth/authorize?" + query)
    if status != 302:
        fail("authorize: %s %s" % (status, body))
    session = urllib.parse.parse_qs(urllib.parse.urlparse(headers["Location"]).query)["session"][0]
    status, _, body = call(base, "POST", "/oauth/session/login", json.dumps(
        {"session": session, "email": email, "password": password}).encode(),
        {"Content-Type": "application/json", "X-Forwarded-For": _forwarded()})
    if status != 200:
        fail("login: %s %s" % (status, body))
    code = urllib.parse.parse_qs(urllib.parse.urlparse(json.loads(body)["redirect_url"]).query)["code"][0]
    status, _, body = call(base, "POST", "/oauth/token", urllib.parse.urlencode({
        "grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT_URI, "code_verifier": verifier,
        "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET}).encode(),
        {"Content-Type": "application/x-www-form-urlencoded"})
    if status != 200:
        fail("token: %s %s" % (status, body))
    return json.loads(body)


def refresh(base, refresh_token, timeout=15):
    """(status, token answer or None)."""
    status, _, body = call(base, "POST", "/oauth/token", urllib.parse.urlencode({
        "grant_type": "refresh_token", "refresh_token": refresh_token,
        "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET}).encode(),
        {"Content-Type": "application/x-www-form-urlencoded"}, timeout=timeout)
    return status, (json.loads(body) if status == 200 else None)


def me(base, access_token, timeout=15):
    status, _, body = call(base, "GET", "/api/v1/me", headers={"Authorization": "Bearer " + access_token},
                           timeout=timeout)
    return status, body


class Outcomes:
    """Successes and failures of a load over time, to find the longest
    stretch without a success."""

    def __init__(self):
        self.lock = threading.Lock()
        self.events = []  # (monotonic time, ok)

    def add(self, ok):
        with self.lock:
            self.events.append((time.monotonic(), ok))

    def longest_gap(self, start, end):
        with self.lock:
            times = sorted(t for t, ok in self.events if ok and start <= t <= end)
        points = [start] + times + [end]
        return max(b - a for a, b in zip(points, points[1:]))

    def recent_success(self, seconds=1.0):
        """Whether something succeeded in the last seconds."""
        return self.counts(time.monotonic() - seconds)[0] > 0

    def counts(self, start=0.0, end=float("inf")):
        with self.lock:
            sel = [ok for t, ok in self.events if start <= t <= end]
        return sum(sel), len(sel) - sum(sel)


def run_threads(n, body, stop):
    threads = [threading.Thread(target=body, args=(i, stop), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    return threads


def finish_load(stop, threads, inst, outcomes, what):
    """Stops the load, checks that the service is still running and that the
    last stretch of outcomes holds only successes; returns the end time."""
    stop.set()
    for t in threads:
        t.join(timeout=30)
    end = time.monotonic()
    if inst.proc.poll() is not None:
        fail("the service exited during the fail-over")
    ok, failed = outcomes.counts(end - 1.5, end)
    if ok == 0 or failed > 0:
        fail("%s after the fail-over: %d ok, %d failed" % (what, ok, failed))
    return end
