# Sourced by bench.sh inside the benchmarks' private network namespace: a
# throw-away PostgreSQL cluster in a folder of its own, run by an
# unprivileged user and listening only on 127.0.0.1.
# pg_cluster_start <folder> starts it and exports REVUROV_PG (its libpq
# connection string); pg_cluster_stop <folder> stops it.

pg_cluster_bin() {
  local bins
  bins=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$bins" ] && echo "$bins"
}

# PostgreSQL refuses to run as root. Real root hands it to the postgres
# user; a user who is root only in a user namespace (PG_CLUSTER_UID set)
# steps into a nested one where they are themselves again.
pg_cluster_as_owner() {
  if [ -n "${PG_CLUSTER_UID:-}" ]; then
    unshare --map-user="$PG_CLUSTER_UID" --map-group="$PG_CLUSTER_GID" -- "$@"
  elif [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_cluster_start() {
  local dir=$1 bin
  bin=$(pg_cluster_bin) || { echo "PostgreSQL is not installed" >&2; return 1; }
  if [ -z "${PG_CLUSTER_UID:-}" ] && [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
  pg_cluster_as_owner "$bin/initdb" -D "$dir/data" -U bench --auth=trust -E UTF8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; return 1; }
  pg_cluster_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=5432 -c unix_socket_directories=$dir -c fsync=on -c synchronous_commit=on" \
    start >/dev/null || { cat "$dir/server.log" >&2; return 1; }
  export REVUROV_PG="host=127.0.0.1 port=5432 user=bench dbname=postgres"
}

pg_cluster_stop() {
  local dir=$1 bin
  bin=$(pg_cluster_bin) || return 0
  [ -f "$dir/data/postmaster.pid" ] || return 0
  pg_cluster_as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
}
