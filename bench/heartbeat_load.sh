#!/usr/bin/env bash
# Signed heartbeats of 1,000 registered nodes from 32 clients through a
# running meshd, with every heartbeat written in its request and with the
# coalesced write, each beside the lattix pool's own verify rate on the same
# signatures in the same run (the goal: accepted/s at least 0.8 of the pool's).
#   bench/heartbeat_load.sh [seconds] [clients] [nodes]    PRESET=release  MESHD_BIN=<another meshd>
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
secs=${1:-10}
clients=${2:-32}
nodes=${3:-1000}
preset=${PRESET:-release}

. "$root/bench/bench_start.sh" heartbeat_load meshd lattix

MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
  "$build/bench/heartbeat_load" "$secs" "$clients" "$nodes" 2>/dev/null | grep '^heartbeats '
echo "(${secs}s each, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg); latencies in ms)"
