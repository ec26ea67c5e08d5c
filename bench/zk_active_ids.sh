#!/usr/bin/env bash
# Paging the whole paid set as storage nodes do: 1 million paid blocks through
# GET /zk/block/active-ids of a running meshd at the default page size, in rows
# per second, beside pgbench -f running the same keyset SELECT with one client
# on the same throwaway PostgreSQL in the same run (the goal: a ratio of at
# least 0.5).
#   bench/zk_active_ids.sh [rows] [pgbench seconds]     PRESET=release  MESHD_BIN=<another meshd>
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
set -euo pipefail
# Resolved before the cd below, so a relative path names the caller's file.
export MESHD_BIN=${MESHD_BIN:+$(readlink -f "$MESHD_BIN")}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
rows=${1:-1000000}
secs=${2:-10}
preset=${PRESET:-release}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

. "$root/bench/bench_start.sh" zk_active_ids_load meshd

MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" PGBENCH="$PGBIN/pgbench" \
  "$build/bench/zk_active_ids_load" "$rows" "$secs" | grep '^zk_active_ids '
echo "(best of three walks after a warm one; pgbench -c 1 -f for ${secs}s; $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg))"
