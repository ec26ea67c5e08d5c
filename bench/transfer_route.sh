#!/usr/bin/env bash
# Signed transfers end to end (HTTP POST /wallet/transfer -> ML-DSA-65 check
# through lattix -> certified apply -> commit) on a running meshd, with 8 and
# 32 clients over many distinct senders, printed beside the certified engine
# alone (no HTTP, no signature) and pgbench's tpcb-like run with the same
# clients on the same throwaway PostgreSQL.
#   bench/transfer_route.sh [seconds] [clients,...]    PRESET=release SCALE=10 SENDERS=16
# NO_BUILD=1 or BUILD_DIR=DIR: the prebuilt binaries as they are, nothing built (bench/bench_start.sh).
# Each client count runs pgbench first, then the engine, then the route, so
# that a neighbour's load on a shared machine falls on all three alike. The
# route's clients sign on the same machine (one ML-DSA-65 signature per
# transfer), as wallets would elsewhere.
# Then the set-wise group floor (bench/group_floor.sh) replays the newest
# groups of the engine's and the route's databases, one statement per table:
# the members per second that any applier of these rows could reach at best.
# SIGNED=1 (default; 0 skips it): the engine alone once more, each transfer
# carrying the signature fields of a wallet-signed one (its rows and documents
# as large as the route's, nothing verified), run before the plain engine; the
# route is compared with both, so what the route adds is told from what signed
# documents cost the engine.
# GROW=N: the engine and the route are measured again, fresh and then on a
# ledger grown by N certified transfers (the real rows, copied fast), with
# the floor again on the grown databases, and each grown database's bytes per
# certified transfer with its biggest relations.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
secs=${1:-10}
clients=${2:-8,32}
preset=${PRESET:-release}
scale=${SCALE:-10}
senders=${SENDERS:-16}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

# The floor replays what the engine and the route wrote: their databases stay until the server goes.
export MESHD_TEST_KEEP_DATABASES=1
. "$root/bench/bench_start.sh" certified_transfer_bench transfer_route_load meshd lattix

psql_cmd() { "$PGBIN/psql" -q -h 127.0.0.1 -p "$port" -U postgres "$@"; }
psql_cmd -d postgres -c "CREATE DATABASE pgbench_tpcb" >/dev/null
"$PGBIN/pgbench" -q -i -s "$scale" -h 127.0.0.1 -p "$port" -U postgres pgbench_tpcb >/dev/null 2>&1

figure() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }
rows=()
IFS=, read -ra counts <<<"$clients"
signed_leg=${SIGNED:-1}
for c in "${counts[@]}"; do
  tps=$("$PGBIN/pgbench" -n -b tpcb-like -c "$c" -j "$c" -T "$secs" -h 127.0.0.1 -p "$port" -U postgres \
    pgbench_tpcb 2>/dev/null | awk '/^tps = / { print $3; exit }')
  signed_engine="tps=0 p50_ms=0 p99_ms=0"
  if [ "$signed_leg" = 1 ]; then
    signed_engine=$(BENCH_SIGNED_DOCUMENTS=1 MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
      "$build/bench/certified_transfer_bench" "$secs" "$c" | grep '^certified ')
  fi
  engine=$(MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
    "$build/bench/certified_transfer_bench" "$secs" "$c" | grep '^certified ')
  route=$(MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
    "$build/bench/transfer_route_load" "$secs" "$c" "$senders" 2>/dev/null | grep '^route ')
  echo "clients=$c pgbench_tps=$tps | signed documents: $signed_engine | $engine | $route" >&2
  rows+=("$c $tps $(figure "$engine" tps) $(figure "$engine" p50_ms) $(figure "$engine" p99_ms) $(figure "$route" tps) $(figure "$route" p50_ms) $(figure "$route" p99_ms) $(figure "$route" failures) $(figure "$signed_engine" tps) $(figure "$signed_engine" p50_ms) $(figure "$signed_engine" p99_ms) $(figure "$route" node_p50_ms) $(figure "$route" node_p99_ms)")
done

newest_db() { psql_cmd -d postgres -Atc "SELECT datname FROM pg_database WHERE datname LIKE '$1%' ORDER BY oid DESC LIMIT 1"; }
db_url() { printf 'postgresql://postgres@127.0.0.1:%s/%s?sslmode=disable' "$port" "$1"; }
floor_of() { bench/group_floor.sh "$(db_url "$1")" "$secs" | awk '/^floor / { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "members_per_s") print kv[2] } }'; }
floor_engine=$(floor_of "$(newest_db certified_bench)")
floor_route=$(floor_of "$(newest_db transfer_route_load)")
echo "floor: engine rows $floor_engine members/s, route rows $floor_route members/s" >&2

printf '%-8s %12s %11s %10s %10s %10s %10s %10s %9s %10s %10s %10s %10s %10s\n' clients pgbench_tps engine_tps engine_p50 engine_p99 route_tps route_p50 route_p99 failures signed_tps signed_p50 signed_p99 node_p50 node_p99
for r in "${rows[@]}"; do
  read -r c p et e50 e99 rt r50 r99 f st s50 s99 n50 n99 <<<"$r"
  printf '%-8s %12.0f %11.1f %10.3f %10.3f %10.1f %10.3f %10.3f %9d %10.1f %10.3f %10.3f %10.3f %10.3f\n' "$c" "$p" "$et" "$e50" "$e99" "$rt" "$r50" "$r99" "$f" "$st" "$s50" "$s99" "$n50" "$n99"
done
printf 'floor (set-wise group of %s, one statement per table, pgbench at 1 client): engine rows %s members/s, route rows %s members/s\n' \
  "${MEMBERS:-64}" "$floor_engine" "$floor_route"
for r in "${rows[@]}"; do
  read -r c p et e50 e99 rt r50 r99 f st s50 s99 n50 n99 <<<"$r"
  awk -v c="$c" -v p="$p" -v et="$et" -v rt="$rt" -v fe="$floor_engine" -v fr="$floor_route" \
    -v e50="$e50" -v r50="$r50" -v st="$st" -v s50="$s50" \
    'BEGIN { printf "clients=%s engine/floor=%.3f route/engine=%.3f route/floor=%.3f engine/pgbench=%.3f route_p50/engine_p50=%.2f", c, (fe > 0 ? et / fe : 0), (et > 0 ? rt / et : 0), (fr > 0 ? rt / fr : 0), (p > 0 ? et / p : 0), (e50 > 0 ? r50 / e50 : 0)
             if (st > 0) printf " route/signed=%.3f route_p50/signed_p50=%.2f", rt / st, (s50 > 0 ? r50 / s50 : 0)
             printf "\n" }'
done
echo "(${secs}s each, same PostgreSQL, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg); latencies in ms;"
echo " route: $senders senders per client, each transfer signed by the client and checked by the node;"
echo " node_p50/p99: the route's answers as the node timed them, from the request's start to its answer)"

if [ "${GROW:-0}" -gt 0 ]; then
  # Fresh and grown in one process each, all client counts, so both sides share the run.
  grown_engine=$(BENCH_GROW_TRANSFERS=$GROW MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
    "$build/bench/certified_transfer_bench" "$secs" "$clients" | grep -E '^certified(-grown)? ')
  engine_db=$(newest_db certified_bench)
  floor_engine_grown=$(floor_of "$engine_db")
  grown_route=$(BENCH_GROW_TRANSFERS=$GROW MESHD_TEST_DATABASE_URL="$url" MESHD_SOURCE_DIR="$root" \
    "$build/bench/transfer_route_load" "$secs" "$clients" "$senders" 2>/dev/null | grep -E '^route(-grown)? ')
  route_db=$(newest_db transfer_route_load)
  floor_route_grown=$(floor_of "$route_db")
  echo "grown by $GROW transfers (fresh, then grown, in one process each):"
  printf '%-8s %-6s %11s %10s %10s %10s %10s %10s\n' clients ledger engine_tps engine_p50 engine_p99 route_tps route_p50 route_p99
  for c in "${counts[@]}"; do
    for kind in fresh grown; do
      suffix=""; [ "$kind" = grown ] && suffix="-grown"
      e=$(grep "^certified$suffix clients=$c " <<<"$grown_engine" || true)
      r=$(grep "^route$suffix clients=$c " <<<"$grown_route" || true)
      printf '%-8s %-6s %11.1f %10.3f %10.3f %10.1f %10.3f %10.3f\n' "$c" "$kind" "$(figure "$e" tps)" "$(figure "$e" p50_ms)" \
        "$(figure "$e" p99_ms)" "$(figure "$r" tps)" "$(figure "$r" p50_ms)" "$(figure "$r" p99_ms)"
    done
  done
  echo "floor grown: engine rows $floor_engine_grown members/s, route rows $floor_route_grown members/s"
  for db in "$engine_db" "$route_db"; do
    psql_cmd -d "$db" -At -F ' ' -c "SELECT 'bytes ' || current_database(), count(*), pg_database_size(current_database()),
        pg_database_size(current_database()) / GREATEST(count(*), 1) FROM ledger_certificates" |
      awk '{ printf "%s: %d certified transfers, %.1f MB, %d bytes per transfer\n", $2, $3, $4 / 1048576, $5 }'
    psql_cmd -d "$db" -At -F ' ' -c "SELECT c.relname, pg_total_relation_size(c.oid),
        pg_total_relation_size(c.oid) / GREATEST((SELECT count(*) FROM ledger_certificates), 1)
        FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY 2 DESC LIMIT ${TOP:-12}" |
      awk '{ printf "  %-44s %10.1f MB %8d bytes per transfer\n", $1, $2 / 1048576, $3 }'
  done
  echo "(load average $(cut -d' ' -f1 /proc/loadavg))"
fi
