#!/usr/bin/env bash
# A replica's apply of a peer's certified transfers, events per second: the
# sync apply in pages, the peer apply one by one, the signature checks alone.
#   bench/peer_sync_apply.sh [events] [page]      PRESET=release JOBS=2
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=${PRESET:-release}

. "$root/bench/bench_start.sh" peer_sync_apply_bench lattix

MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" LATTIX_PATH="$build/lattix/lattix" \
  "$build/bench/peer_sync_apply_bench" "${1:-600}" "${2:-100}"
echo "($preset build, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg))"
