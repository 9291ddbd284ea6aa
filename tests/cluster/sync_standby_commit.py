#!/usr/bin/env python3
"""A COMMIT that waits for a synchronous standby which has stopped: a primary
with synchronous_standby_names = '*' and one streaming standby. The standby
is stopped; a refresh then commits locally but gets no answer before the
request's deadline. The service must settle the outcome instead of failing
the request, answer the new pair, and that pair must go on refreshing once
the standby is back. The old refresh token is not presented again (that
would be a reuse)."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster  # noqa: E402
from cluster import fail, log  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--binary", required=True)
args = parser.parse_args()


def synchronous(primary):
    return primary.sql("SELECT sync_state FROM pg_stat_replication") == "sync"


with cluster.Workspace("syncstandby") as ws:
    primary = cluster.Postgres(ws, "primary").initdb().start()
    primary.sql("CREATE DATABASE latchkey")
    standby = cluster.Postgres(ws, "standby").base_backup_of(primary).start()
    primary.sql("ALTER SYSTEM SET synchronous_standby_names = '*'")
    primary.sql("SELECT pg_reload_conf()")
    cluster.wait_for("the standby to stream synchronously", lambda: synchronous(primary))
    redis = cluster.Redis(ws, "redis")

    inst = cluster.Instance(ws, "service", args.binary, primary.url("latchkey") + "?connect_timeout=2",
                            "redis://127.0.0.1:%d" % redis.port, extra_env={"REQUEST_TIMEOUT": "2s"})
    email, password = cluster.register_user(inst.base)
    first = cluster.sign_in(inst.base, email, password)

    log("stopping the standby on port", standby.port)
    standby.stop(mode="immediate")
    started = time.monotonic()
    status, second = cluster.refresh(inst.base, first["refresh_token"], timeout=30)
    took = time.monotonic() - started
    if status != 200:
        fail("the refresh whose commit waited for the standby answered %s" % status)
    log("refresh answered 200 after %.1f s" % took)
    status, _ = cluster.me(inst.base, second["access_token"])
    if status != 200:
        fail("the delivered access token answered %s" % status)

    log("starting the standby again")
    standby.start()
    cluster.wait_for("the standby to stream synchronously", lambda: synchronous(primary))
    status, third = cluster.refresh(inst.base, second["refresh_token"])
    if status != 200:
        fail("the delivered refresh token answered %s after the standby came back" % status)
    status, _ = cluster.me(inst.base, third["access_token"])
    if status != 200:
        fail("the next access token answered %s" % status)
    print("synchronous standby stopped mid-commit: the refresh answered 200 after %.1f s" % took)
    log("passed")
