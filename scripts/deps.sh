# Sourced by the top-level scripts. ensure_packages installs the Debian
# packages that dpkg does not report as installed, and nothing else.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and testing the project needs.
BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev liblz4-dev lz4 uuid-dev qt6-base-dev iproute2 util-linux python3 libsqlite3-dev
  ccache lld)

# What the benchmarks' peers need beyond the build.
BENCH_PACKAGES=(libbenchmark-dev libmimalloc-dev libjemalloc-dev libssl-dev libsqlite3-dev liblmdb-dev
  postgresql libpq-dev python3)

# The compiler cache is to hold the debug, sanitizer and release builds of
# several clones and branches at once: those of one tree take about 1.5 GB
# compressed (objects and precompiled headers, some 9 GB before
# compression), and ccache's default of 5 GB evicted one build while the
# next ran. A size of the user's own (CCACHE_MAXSIZE, or max_size in a
# ccache.conf) is kept.
if [ -z "${CCACHE_MAXSIZE:-}" ] &&
   { ! command -v ccache >/dev/null || grep -q '^(default) max_size' <<<"$(ccache -p 2>/dev/null)"; }; then
  export CCACHE_MAXSIZE=16G
fi
