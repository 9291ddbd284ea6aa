#!/usr/bin/env python3
"""Redis fail-over through Sentinel under load: one master, one replica and
three sentinels; the service finds the master through the sentinels, the
master is killed while clients read profiles and refresh tokens, and the
service must carry on with the promoted replica without a restart.

Prints the seconds without a successful request and how many access tokens
that were handed out before the fail-over no longer work after it (Redis
replicates asynchronously, so the last writes before a crash can be lost)."""
import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster  # noqa: E402
from cluster import fail, log  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--binary", required=True)
parser.add_argument("--clients", type=int, default=8)
args = parser.parse_args()

pg_server = os.environ.get("LATCHKEY_TEST_PG_URL")
if not pg_server:
    fail("LATCHKEY_TEST_PG_URL is not set (run through scripts/test)")

with cluster.Workspace("sentinel") as ws:
    master = cluster.Redis(ws, "master")
    replica = cluster.Redis(ws, "replica", replica_of=master)
    cluster.wait_for("the replica to sync",
                     lambda: "master_link_status:up" in cluster.redis_do(replica.port, "INFO", "replication"))
    sentinels = [cluster.Sentinel(ws, "sentinel%d" % i, master) for i in range(3)]

    def sentinels_ready():
        for s in sentinels:
            if len(cluster.redis_do(s.port, "SENTINEL", "replicas", "mymaster")) < 1:
                return False
            if len(cluster.redis_do(s.port, "SENTINEL", "sentinels", "mymaster")) < 2:
                return False
        return True
    cluster.wait_for("the sentinels to find the replica and each other", sentinels_ready, timeout=60)

    redis_url = "redis-sentinel://" + ",".join("127.0.0.1:%d" % s.port for s in sentinels) + "/mymaster?db=2"
    pg_url = cluster.fresh_database(pg_server, "latchkey_sentinel")

    # A sentinel that names the replica as master is not believed.
    liar = cluster.FakeSentinel("127.0.0.1", replica.port)
    refused = cluster.Instance(ws, "refused", args.binary, pg_url,
                               "redis-sentinel://127.0.0.1:%d/mymaster" % liar.port, wait=False)
    status = refused.proc.wait(timeout=60)
    liar.close()
    if status != 1 or "is not a master" not in refused.output():
        fail("a replica named as master was not refused (exit %s): %s" % (status, refused.output()[-1000:]))

    inst = cluster.Instance(ws, "service", args.binary, pg_url, redis_url)

    # Each client keeps a grant of its own and alternates between reading its
    # profile and refreshing; every access token answered is remembered with
    # the time it was answered.
    email, password = cluster.register_user(inst.base)
    grants = [cluster.sign_in(inst.base, email, password) for _ in range(args.clients)]
    reads = cluster.Outcomes()
    writes = cluster.Outcomes()
    issued = []  # (time answered, access token)
    issued_lock = threading.Lock()
    lost_grants = []

    def client(i, stop):
        grant = grants[i]
        while not stop.is_set():
            if grant is None:
                try:
                    grant = cluster.sign_in(inst.base, email, password)
                except cluster.FlowError:
                    writes.add(False)
                    time.sleep(0.1)
                    continue
            status, _ = cluster.me(inst.base, grant["access_token"], timeout=10)
            reads.add(status == 200)
            status, answer = cluster.refresh(inst.base, grant["refresh_token"], timeout=10)
            writes.add(status == 200)
            if answer:
                grant = answer
                with issued_lock:
                    issued.append((time.monotonic(), answer["access_token"]))
            elif status == 400:
                # The grant is gone: counted, and the client signs in again.
                with issued_lock:
                    lost_grants.append(i)
                grant = None
            else:
                time.sleep(0.05)

    stop = threading.Event()
    threads = cluster.run_threads(args.clients, client, stop)
    time.sleep(3)
    if writes.counts()[0] == 0:
        fail("no refresh succeeded before the fail-over")

    killed_at = time.monotonic()
    log("killing the master on port", master.port)
    master.kill()

    def promoted():
        addr = sentinels[0].master_addr()
        return addr is not None and int(addr[1]) == replica.port
    cluster.wait_for("the sentinels to promote the replica", promoted, timeout=60)
    promoted_at = time.monotonic()
    log("sentinels promoted the replica after %.1f s" % (promoted_at - killed_at))

    # Service resumes: successes again on both paths, without a restart.
    cluster.wait_for("the service to heal on the promoted replica",
                     lambda: reads.recent_success() and writes.recent_success(), timeout=60)
    time.sleep(2)
    healed_at = time.monotonic()

    # The old master comes back and the sentinels make it a replica; then a
    # planned fail-over hands the master role back to it while the other
    # server stays up as a replica. Connections to the demoted server see
    # READONLY and must be given up for the new master.
    returned = cluster.Redis(ws, "master-again", port=master.port)
    cluster.wait_for("the old master to rejoin as a replica",
                     lambda: "master_link_status:up" in cluster.redis_do(returned.port, "INFO", "replication"),
                     timeout=60)
    cluster.redis_do(sentinels[0].port, "SENTINEL", "FAILOVER", "mymaster")
    switched_at = time.monotonic()
    cluster.wait_for("the planned fail-over",
                     lambda: int(sentinels[0].master_addr()[1]) == returned.port and
                     "role:slave" in cluster.redis_do(replica.port, "INFO", "replication"), timeout=60)
    cluster.wait_for("the service to follow the planned fail-over",
                     lambda: writes.recent_success() and
                     "role:master" in cluster.redis_do(returned.port, "INFO", "replication"), timeout=60)
    time.sleep(2)
    end = cluster.finish_load(stop, threads, inst, reads, "reads")

    before = [token for t, token in issued if t < killed_at]
    lost = sum(1 for token in before if cluster.me(inst.base, token)[0] != 200)
    gap_reads = reads.longest_gap(killed_at, healed_at)
    gap_writes = writes.longest_gap(killed_at, healed_at)
    planned_gap = writes.longest_gap(switched_at, end)
    print("sentinel fail-over: %.2f s without a successful read, %.2f s without a successful refresh" %
          (gap_reads, gap_writes))
    print("sentinel fail-over: %d of %d access tokens answered before the fail-over no longer work" %
          (lost, len(before)))
    print("sentinel fail-over: %d grants lost to refreshes that failed" % len(lost_grants))
    print("planned fail-over back to the old master: %.2f s without a successful refresh" % planned_gap)
    if lost_grants:
        fail("%d refreshes during the fail-over were refused as bad grants: a store failure must not cost the "
             "client its grant" % len(lost_grants))
    if lost == len(before):
        fail("every access token written before the fail-over was lost: the replica never had them")
    log("passed")
