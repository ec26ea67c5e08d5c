#!/usr/bin/env bash
# The public explorer over 1 million ttx rows through a running meshd: the
# unfiltered first transaction page, a wallet-filtered page and the summary in
# requests per second and p99, beside pgbench -f -M prepared running the same
# SELECTs with as many clients on the same throwaway PostgreSQL in the same run
# (the goal for the lists: a ratio of at least 0.5); then transaction details
# checked through the lattix pool, first views and cached ones.
#   bench/explorer.sh [rows] [seconds] [clients]     PRESET=release  MESHD_BIN=<another meshd>
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
rows=${1:-1000000}
secs=${2:-10}
clients=${3:-4}
preset=${PRESET:-release}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

. "$root/bench/bench_start.sh" explorer_load meshd lattix

MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" PGBENCH="$PGBIN/pgbench" \
  "$build/bench/explorer_load" "$rows" "$secs" "$clients" | grep '^explorer '
echo "(${secs}s each after a warm second, $clients clients; $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg))"
