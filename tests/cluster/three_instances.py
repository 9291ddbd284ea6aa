#!/usr/bin/env python3
"""Three instances of the service on one PostgreSQL and one Redis behind
nginx. wrk drives profile reads and the refresh grant through nginx while
one instance is stopped with SIGTERM (it drains, nginx moves on: no request
may fail) and then another one is killed with SIGKILL (only the requests in
flight on it may fail; their number is printed).

Used by the test suite, and by scripts/cluster for people to try it."""
import argparse
import base64
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster  # noqa: E402
from cluster import fail, log  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

parser = argparse.ArgumentParser()
parser.add_argument("--binary", required=True)
parser.add_argument("--postgres-url", default=os.environ.get("LATCHKEY_TEST_PG_URL"),
                    help="any database on the PostgreSQL server to use; a fresh database is made there")
parser.add_argument("--duration", type=int, default=8, help="seconds of load in each phase")
parser.add_argument("--connections", type=int, default=16, help="wrk connections of each kind")
parser.add_argument("--keep-running", action="store_true", help="leave the cluster up until interrupted")
args = parser.parse_args()
if not args.postgres_url:
    fail("no PostgreSQL: give --postgres-url or run through scripts/test")
if not shutil.which("nginx") or not shutil.which("wrk"):
    fail("nginx and wrk are needed (scripts/setup installs them)")

NGINX_CONF = """
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  upstream latchkey {{
{servers}
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://latchkey;
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_connect_timeout 2s;
      proxy_next_upstream error timeout;
    }}
  }}
}}
"""


def start_nginx(ws, instances):
    d = ws.path("nginx")
    os.makedirs(os.path.join(d, "tmp"))
    os.chmod(os.path.join(d, "tmp"), 0o777)
    port = cluster.free_port()
    servers = "\n".join("    server 127.0.0.1:%d max_fails=1 fail_timeout=5s;" % i.port for i in instances)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=d, servers=servers, port=port))
    ws.spawn(["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "nginx-error.log"), "-g", "daemon off;"],
             "nginx.log")
    base = "http://127.0.0.1:%d" % port
    cluster.wait_for("nginx", lambda: cluster.call(base, "GET", "/probe", timeout=2)[0] == 404)
    return base


def grants(base, count):
    email, password = cluster.register_user(base)
    answers = [cluster.sign_in(base, email, password) for _ in range(count)]
    return answers


def load(ws, base, access_token, refresh_tokens, phase, during):
    """Runs wrk for args.duration seconds, calling during() one third of the
    way in; returns the counts of the load script's closing line."""
    path = ws.path("refresh-%s.txt" % phase)
    with open(path, "w") as f:
        f.write("\n".join(refresh_tokens) + "\n")
    threads = 2
    env = dict(os.environ, ACCESS_TOKEN=access_token, REFRESH_FILE=path, WRK_THREADS=str(threads),
               CLIENT_AUTH=base64.b64encode(("%s:%s" % (cluster.CLIENT_ID, cluster.CLIENT_SECRET)).encode()).decode())
    proc = subprocess.Popen(["wrk", "-t", str(threads), "-c", str(2 * args.connections), "-d", "%ds" % args.duration,
                             "--timeout", "10s", "-s", os.path.join(HERE, "load.lua"), base],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(args.duration / 3)
    during()
    out, _ = proc.communicate(timeout=args.duration + 60)
    m = re.search(r"load: requests=(\d+) ok=(\d+) failed=(\d+) refreshes=(\d+) socket_errors=(\d+)", out)
    if not m:
        fail("wrk said: " + out)
    counts = dict(zip(["requests", "ok", "failed", "refreshes", "socket_errors"], map(int, m.groups())))
    log("%s: %s" % (phase, counts))
    for line in re.findall(r"^failed answer: .*$", out, re.M)[:20]:
        log("  " + line)
    return counts


def nginx_errors(ws):
    with open(ws.path("nginx", "nginx-error.log"), errors="replace") as f:
        return [line.rstrip() for line in f if "[error]" in line or "[warn]" in line]


with cluster.Workspace("cluster") as ws:
    redis = cluster.Redis(ws, "redis")
    pg_url = cluster.fresh_database(args.postgres_url, "latchkey_cluster")
    redis_url = "redis://127.0.0.1:%d" % redis.port
    instances = [cluster.Instance(ws, "instance%d" % i, args.binary, pg_url, redis_url) for i in range(3)]
    base = start_nginx(ws, instances)
    log("three instances behind nginx at", base)
    if args.keep_running:
        print("Cluster running: %s (instances on ports %s). Ctrl-C stops it." %
              (base, ", ".join(str(i.port) for i in instances)), flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            sys.exit(0)

    first = grants(base, args.connections + 1)
    access = first[0]["access_token"]

    # SIGTERM: the instance drains and leaves; nobody notices.
    stopped = instances[0]
    term = load(ws, base, access, [g["refresh_token"] for g in first[1:]], "sigterm",
                lambda: stopped.signal(signal.SIGTERM))
    try:
        status = stopped.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail("the stopped instance is still running 30 s after SIGTERM")
    if status != 0:
        fail("the instance stopped with SIGTERM exited with status %s" % status)
    if term["failed"] or term["socket_errors"]:
        for line in nginx_errors(ws)[-20:]:
            log("  nginx: " + line)
        fail("requests failed while an instance drained: %s" % term)
    if term["refreshes"] == 0:
        fail("no refresh went through: %s" % term)

    # SIGKILL: only what was in flight on the killed instance may fail.
    second = grants(base, args.connections)
    killed = instances[1]
    kill = load(ws, base, access, [g["refresh_token"] for g in second], "sigkill",
                lambda: killed.signal(signal.SIGKILL))
    lost = kill["failed"] + kill["socket_errors"]
    print("three instances: SIGTERM to one failed %d of %d requests; SIGKILL to another failed %d of %d "
          "(the requests in flight on it)" % (term["failed"] + term["socket_errors"], term["requests"], lost,
                                             kill["requests"]))
    # At most one request per connection can be in flight at any moment.
    if lost > 2 * args.connections:
        fail("more requests failed than could have been in flight: %s" % kill)
    if kill["ok"] == 0:
        fail("nothing succeeded after the kill: %s" % kill)
    log("passed")
