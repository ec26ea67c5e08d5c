#!/usr/bin/env bash
# The sync event log between two relays, each a running meshd over its own
# database on one throwaway PostgreSQL: events per second exported by A and
# imported by B's pull, and the time from a commit on A to the row on B.
# Push mode: settlement events committed on A at a steady rate reach B by
# wakeup and pull alone; p50 and p99 of commit on A to the row on B.
#   bench/sync_replication.sh [events] [samples]    PRESET=release JOBS=2
#   bench/sync_replication.sh push [seconds] [writes per second]
#   bench/sync_replication.sh writers [writers] [seconds] [paced events per second]
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
args=("${1:-20000}" "${2:-50}")
if [[ "${1:-}" == push ]]; then args=(push "${2:-30}" "${3:-100}"); fi
if [[ "${1:-}" == writers ]]; then args=(writers "${2:-16}" "${3:-10}" "${4:-500}"); fi
preset=${PRESET:-release}

. "$root/bench/bench_start.sh" sync_replication_load meshd

MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" MESHD_BUILD_DIR="$build" \
  "$build/bench/sync_replication_load" "${args[@]}"
echo "($preset build, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg))"
