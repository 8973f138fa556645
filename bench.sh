#!/usr/bin/env bash
# Runs the benchmarks in a release build and prints each result as a ratio
# against its named peer. ./bench.sh [name] runs only bench_<name>.
# Benchmarks name their runs "<case>/ours" and "<case>/<peer>"; the ratio is
# peer time / our time, so above 1 means we are faster.
# Each benchmark runs in a private network namespace; those named in
# PG_BENCHES also get a throw-away PostgreSQL cluster there (a folder of its
# own, 127.0.0.1 only), stopped and removed when the benchmark ends, fails
# or is killed: the namespace's processes die with it.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREVUROV_BUILD_TESTS=OFF \
  -DREVUROV_BUILD_BENCH=ON -DREVUROV_BUILD_APP=ON >/dev/null
cmake --build "$build"

PG_BENCHES=" served_postgres "
inner=""
# Everything a run writes (the results, the clusters) lies in one folder
# that names the run's process. A run killed outright cannot remove it: the
# next run does, once that process is gone.
tmp_root=${TMPDIR:-/tmp}
for stale in "$tmp_root"/revurov-bench.*; do
  [ -d "$stale" ] && [ -O "$stale" ] || continue
  owner=$(cat "$stale/owner" 2>/dev/null || true)
  [ -n "$owner" ] && [ -d "/proc/$owner" ] && continue
  rm -rf "$stale"
done
work=$(mktemp -d "$tmp_root/revurov-bench.XXXXXX")
echo $$ >"$work/owner"
# Root runs the cluster as the postgres user, who must reach its folder.
[ "$(id -u)" -eq 0 ] && chmod 711 "$work"
# unshare holds off TERM and INT while its child runs; KILL ends it, and its
# --kill-child ends the namespace's first process and with it the rest.
cleanup() {
  trap '' INT TERM HUP
  if [ -n "$inner" ]; then kill -KILL "$inner" 2>/dev/null || true; wait "$inner" 2>/dev/null || true; fi
  rm -rf "$work"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# A user who is not root gets the namespaces in a user namespace of their
# own, as root there; the cluster then runs as that user again (PostgreSQL
# refuses root), see pg_cluster.sh.
ns=(unshare --net --pid --ipc --mount --mount-proc --fork --kill-child)
unset PG_CLUSTER_UID PG_CLUSTER_GID
if [ "$(id -u)" -ne 0 ]; then
  ns+=(--map-root-user)
  export PG_CLUSTER_UID=$(id -u) PG_CLUSTER_GID=$(id -g)
fi
if ! "${ns[@]}" true 2>/dev/null; then
  echo "bench.sh: cannot create the benchmarks' private namespaces (unshare); refusing to run them." >&2
  exit 1
fi

shopt -s nullglob
ran=0
for exe in "$build"/bench/bench_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe"); name=${name#bench_}
  [ $# -gt 0 ] && [ "$1" != "$name" ] && continue
  echo "== $name"
  json="$work/$name.json"
  pg_dir=""
  run="'$exe' --benchmark_format=json --benchmark_out='$json' --benchmark_out_format=json >/dev/null"
  if [[ "$PG_BENCHES" == *" $name "* ]]; then
    pg_dir="$work/pg-$name"
    mkdir "$pg_dir"
    run="source scripts/pg_cluster.sh && trap 'pg_cluster_stop $pg_dir' EXIT && pg_cluster_start $pg_dir && $run"
  fi
  # Its own PID, IPC and mount namespaces too: when its first process ends
  # or is killed, every process it started (the cluster) goes, with its
  # memory. /proc and /dev/shm are its own, as the library names shared
  # memory after process ids, which repeat across PID namespaces.
  "${ns[@]}" bash -c "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && ip link set lo up && $run" &
  inner=$!
  wait "$inner"
  inner=""
  python3 scripts/bench_ratios.py "$json"
  rm -f "$json"
  [ -n "$pg_dir" ] && rm -rf "$pg_dir"
  ran=1
done
[ $ran -eq 1 ] || echo "no benchmark ran"
