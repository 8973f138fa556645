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
pg_dir=""
json=""
# unshare holds off TERM and INT while its child runs; KILL ends it, and its
# --kill-child ends the namespace's first process and with it the rest.
cleanup() {
  trap '' INT TERM HUP
  if [ -n "$inner" ]; then kill -KILL "$inner" 2>/dev/null || true; wait "$inner" 2>/dev/null || true; fi
  [ -n "$pg_dir" ] && rm -rf "$pg_dir"
  [ -n "$json" ] && rm -f "$json"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

shopt -s nullglob
ran=0
for exe in "$build"/bench/bench_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe"); name=${name#bench_}
  [ $# -gt 0 ] && [ "$1" != "$name" ] && continue
  echo "== $name"
  json=$(mktemp)
  run="'$exe' --benchmark_format=json --benchmark_out='$json' --benchmark_out_format=json >/dev/null"
  if [[ "$PG_BENCHES" == *" $name "* ]]; then
    pg_dir=$(mktemp -d)
    run="source scripts/pg_cluster.sh && trap 'pg_cluster_stop $pg_dir' EXIT && pg_cluster_start $pg_dir && $run"
  fi
  # Its own PID, IPC and mount namespaces too: when its first process ends
  # or is killed, every process it started (the cluster) goes, with its
  # memory. /proc and /dev/shm are its own, as the library names shared
  # memory after process ids, which repeat across PID namespaces.
  unshare --net --pid --ipc --mount --mount-proc --fork --kill-child \
    bash -c "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && ip link set lo up && $run" &
  inner=$!
  wait "$inner"
  inner=""
  python3 scripts/bench_ratios.py "$json"
  rm -f "$json"
  json=""
  if [ -n "$pg_dir" ]; then rm -rf "$pg_dir"; pg_dir=""; fi
  ran=1
done
[ $ran -eq 1 ] || echo "no benchmark ran"
