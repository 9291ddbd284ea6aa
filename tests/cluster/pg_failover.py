#!/usr/bin/env python3
"""PostgreSQL fail-over: a primary and a streaming standby, the service
connected to both through libpq's host list with
target_session_attrs=read-write. Under a load of profile updates the primary
is stopped and the standby promoted; the running service must go on writing
through the new primary without a restart.

Prints the seconds without a successful write."""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster  # noqa: E402
from cluster import fail, log  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--binary", required=True)
parser.add_argument("--clients", type=int, default=8)
args = parser.parse_args()

with cluster.Workspace("pgfailover") as ws:
    primary = cluster.Postgres(ws, "primary").initdb().start()
    primary.sql("CREATE DATABASE latchkey")
    standby = cluster.Postgres(ws, "standby").base_backup_of(primary).start()
    cluster.wait_for("the standby to stream",
                     lambda: primary.sql("SELECT count(*) FROM pg_stat_replication") == "1")
    redis = cluster.Redis(ws, "redis")

    pg_url = ("postgres://postgres@127.0.0.1:%d,127.0.0.1:%d/latchkey?target_session_attrs=read-write"
              "&connect_timeout=2&pool_max_conns=8" % (primary.port, standby.port))
    inst = cluster.Instance(ws, "service", args.binary, pg_url, "redis://127.0.0.1:%d" % redis.port)

    email, password = cluster.register_user(inst.base)
    token = cluster.sign_in(inst.base, email, password)["access_token"]
    writes = cluster.Outcomes()
    last_written = {}

    def writer(i, stop):
        n = 0
        while not stop.is_set():
            n += 1
            name = "w%d-%d" % (i, n)
            status, _, body = cluster.call(inst.base, "PATCH", "/api/v1/me", json.dumps({"first_name": name}).encode(),
                                           {"Authorization": "Bearer " + token, "Content-Type": "application/json"},
                                           timeout=10)
            writes.add(status == 200)
            if status == 200:
                last_written[i] = name
            else:
                time.sleep(0.05)

    stop = cluster.threading.Event()
    threads = cluster.run_threads(args.clients, writer, stop)
    time.sleep(2)
    if writes.counts()[0] == 0:
        fail("no write succeeded before the fail-over")

    stopped_at = time.monotonic()
    log("stopping the primary on port", primary.port)
    primary.stop(mode="immediate")
    time.sleep(1)
    log("promoting the standby on port", standby.port)
    standby.promote()
    promoted_at = time.monotonic()

    cluster.wait_for("writes through the new primary", writes.recent_success, timeout=60)
    time.sleep(2)
    end = cluster.finish_load(stop, threads, inst, writes, "writes")

    # What the service last confirmed is on the new primary.
    stored = standby.sql("SELECT first_name FROM users WHERE email = '%s'" % email, db="latchkey")
    if stored not in last_written.values():
        fail("the new primary holds %r, not one of the last confirmed writes %r" % (stored, last_written))
    gap = writes.longest_gap(stopped_at, end)
    print("postgres fail-over: %.2f s without a successful write (the standby was promoted %.2f s after the stop)"
          % (gap, promoted_at - stopped_at))
    log("passed")
