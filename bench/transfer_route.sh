#!/usr/bin/env bash
# Signed transfers end to end (HTTP POST /wallet/transfer -> ML-DSA-65 check
# through lattix -> certified apply -> commit) on a running meshd, with 8 and
# 32 clients over many distinct senders, printed beside the certified engine
# alone (no HTTP, no signature) and pgbench's tpcb-like run with the same
# clients on the same throwaway PostgreSQL.
#   bench/transfer_route.sh [seconds] [clients,...]    PRESET=release SCALE=10 SENDERS=16
# Each client count runs pgbench first, then the engine, then the route, so
# that a neighbour's load on a shared machine falls on all three alike. The
# route's clients sign on the same machine (one ML-DSA-65 signature per
# transfer), as wallets would elsewhere.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
secs=${1:-10}
clients=${2:-8,32}
preset=${PRESET:-release}
scale=${SCALE:-10}
senders=${SENDERS:-16}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

scripts/bootstrap
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" --parallel "${JOBS:-2}" --target certified_transfer_bench transfer_route_load >/dev/null

pgdir=$(scripts/pg start)
cleanup() { scripts/pg destroy "$pgdir" || true; }
trap cleanup EXIT INT TERM
url=$(scripts/pg url "$pgdir")
port=$(scripts/pg port "$pgdir")

psql_cmd() { "$PGBIN/psql" -q -h 127.0.0.1 -p "$port" -U postgres "$@"; }
psql_cmd -d postgres -c "CREATE DATABASE pgbench_tpcb" >/dev/null
"$PGBIN/pgbench" -q -i -s "$scale" -h 127.0.0.1 -p "$port" -U postgres pgbench_tpcb >/dev/null 2>&1

figure() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }
rows=()
IFS=, read -ra counts <<<"$clients"
for c in "${counts[@]}"; do
  tps=$("$PGBIN/pgbench" -n -b tpcb-like -c "$c" -j "$c" -T "$secs" -h 127.0.0.1 -p "$port" -U postgres \
    pgbench_tpcb 2>/dev/null | awk '/^tps = / { print $3; exit }')
  engine=$(MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
    "build/$preset/bench/certified_transfer_bench" "$secs" "$c" | grep '^certified ')
  route=$(MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
    "build/$preset/bench/transfer_route_load" "$secs" "$c" "$senders" 2>/dev/null | grep '^route ')
  echo "clients=$c pgbench_tps=$tps | $engine | $route" >&2
  rows+=("$c $tps $(figure "$engine" tps) $(figure "$engine" p50_ms) $(figure "$engine" p99_ms) $(figure "$route" tps) $(figure "$route" p50_ms) $(figure "$route" p99_ms) $(figure "$route" failures)")
done

printf '%-8s %12s %11s %10s %10s %10s %10s %10s %9s\n' clients pgbench_tps engine_tps engine_p50 engine_p99 route_tps route_p50 route_p99 failures
for r in "${rows[@]}"; do
  read -r c p et e50 e99 rt r50 r99 f <<<"$r"
  printf '%-8s %12.0f %11.1f %10.3f %10.3f %10.1f %10.3f %10.3f %9d\n' "$c" "$p" "$et" "$e50" "$e99" "$rt" "$r50" "$r99" "$f"
done
echo "(${secs}s each, same PostgreSQL, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg); latencies in ms;"
echo " route: $senders senders per client, each transfer signed by the client and checked by the node)"
