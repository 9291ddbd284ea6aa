# Local PostgreSQL and Redis under the checkout, for scripts/run and
# scripts/test. Source this file; it defines start_postgres, stop_postgres,
# start_redis and stop_redis. PostgreSQL refuses to run as root, so as root it runs as the
# postgres user.

pg_bin() {
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$d" ] || { echo "stores: PostgreSQL binaries not found" >&2; return 1; }
  echo "$d"
}

as_pg_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# The folder that holds the cluster named DIR: DIR itself, unless the postgres
# user cannot reach it (a checkout under a private home folder, say); then a
# folder named after DIR under /var/tmp/latchkey-pg.
pg_dir() {
  local dir=$1
  mkdir -p "$(dirname "$dir")"
  if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$(dirname "$dir")" 2>/dev/null; then
    mkdir -p /var/tmp/latchkey-pg
    chmod 755 /var/tmp/latchkey-pg
    echo "/var/tmp/latchkey-pg/$(printf '%s' "$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")" | sha256sum | cut -c1-16)"
  else
    echo "$dir"
  fi
}

# start_postgres DIR PORT [durable]: initialises DIR on first use and starts
# the server on 127.0.0.1:PORT with trust authentication for local
# connections. Without "durable" it trades crash safety for speed (fsync,
# synchronous commit and full-page writes off): what throw-away test data can
# afford. With it, a commit is on disk before it is answered.
start_postgres() {
  local dir port=$2 bin
  local safety="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  if [ "${3:-}" = durable ]; then safety="-c fsync=on -c synchronous_commit=on -c full_page_writes=on"; fi
  dir=$(pg_dir "$1")
  bin=$(pg_bin)
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; chmod 700 "$dir"; fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg_user "$bin/initdb" -D "$dir/data" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; return 1; }
  fi
  if as_pg_user "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then return 0; fi
  mkdir -p "$dir/run"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir/run"; fi
  as_pg_user "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir/run -c max_connections=400 $safety" \
    start >/dev/null || { tail -n 20 "$dir/postgres.log" >&2; return 1; }
}

stop_postgres() {
  local dir bin
  dir=$(pg_dir "$1")
  bin=$(pg_bin) || return 0
  [ -f "$dir/data/PG_VERSION" ] || return 0
  as_pg_user "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# start_redis DIR PORT [durable]: without "durable" nothing is kept on disk;
# with it every write goes to an append-only file under DIR, flushed to disk
# once a second, and is read back at the next start.
start_redis() {
  local dir=$1 port=$2
  local persistence=(--save '' --appendonly no)
  if [ "${3:-}" = durable ]; then persistence=(--save '' --appendonly yes --appendfsync everysec); fi
  mkdir -p "$dir"
  if [ -f "$dir/redis.pid" ] && kill -0 "$(cat "$dir/redis.pid")" 2>/dev/null; then return 0; fi
  redis-server --bind 127.0.0.1 --port "$port" --dir "$dir" --daemonize yes \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" "${persistence[@]}" --databases 64 \
    --unixsocket "$dir/redis.sock" --unixsocketperm 700
  local i
  for i in $(seq 1 100); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "stores: redis did not start" >&2; tail -n 20 "$dir/redis.log" >&2; return 1
}

stop_redis() {
  local dir=$1
  if [ -f "$dir/redis.pid" ]; then
    kill "$(cat "$dir/redis.pid")" 2>/dev/null || true
    rm -f "$dir/redis.pid"
  fi
}
