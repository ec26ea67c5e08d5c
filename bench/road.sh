#!/usr/bin/env bash
# Load on the request road, side by side with nginx serving a static 200.
#   bench/road.sh [seconds] [connections]        ROUNDS=3 THREADS=4 PRESET=release
#   MESHD_BIN=/path/to/meshd bench/road.sh ...   loads that binary instead of building one
#   NO_BUILD=1 / BUILD_DIR=DIR bench/road.sh ... the meshd of build/$PRESET / DIR as it is, nothing built
# Runs every target ROUNDS times, interleaved (nginx, then each meshd target, then
# again), so that a neighbour's load on a shared machine falls on all of them
# alike; prints each round, then the median requests per second (all answers,
# and ok/s: only those below 400, since wrk counts a 429 refusal as a request),
# p99 latency and refusals of each target, each meshd ok/s as a ratio to
# nginx's, and the goals' ratios in ok/s. Needs wrk and nginx (installed from
# Debian when missing).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
secs=${1:-10}
conns=${2:-64}
threads=${THREADS:-4}
rounds=${ROUNDS:-3}
preset=${PRESET:-release}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

meshd_bin=${MESHD_BIN:+$(readlink -f "$MESHD_BIN")}
if [ -z "$meshd_bin" ] && [[ -n "${BUILD_DIR:-}" || "${NO_BUILD:-0}" == 1 ]]; then
  meshd_bin="$(realpath -m "${BUILD_DIR:-build/$preset}")/cmd/meshd/meshd"
  [ -x "$meshd_bin" ] || { echo "road: prebuilt meshd missing: $meshd_bin" >&2; exit 1; }
fi
if [ -z "$meshd_bin" ]; then
  scripts/bootstrap
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" --target meshd >/dev/null
  meshd_bin="$root/build/$preset/cmd/meshd/meshd"
fi
echo "(meshd: $meshd_bin)" >&2

work=$(mktemp -d)
cleanup() {
  [ -n "${meshd_pid:-}" ] && kill "$meshd_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { local p; while :; do p=$((20000 + RANDOM % 30000)); (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo $p; return; }; done; }
nginx_port=$(free_port)
meshd_port=$(free_port)

cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"ok":true}\n'; }
  }
}
CONF
"$NGINX" -c "$work/nginx.conf" -p "$work" -g 'daemon on;'

# The console needs an operator credential; its page and a cached section are loaded too.
console_token=road-bench-operator-token
(cd "$work" && MESHD_LISTEN=127.0.0.1:$meshd_port RELAY_ADMIN_TOKEN=$console_token exec "$meshd_bin" 2>"$work/meshd.log") &
meshd_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$meshd_port") 2>/dev/null && break; sleep 0.1; done

run() { # name url [header] -> "rps p99ms non2xx okrps"
  # wrk counts refusals such as 429 in its req/s; okrps counts only the answers
  # below 400 (wrk's "Non-2xx or 3xx" are those of 400 and above).
  local out rps p99 non2xx total okrps
  local -a hdr=()
  [ -n "${3:-}" ] && hdr=(-H "$3")
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "${hdr[@]}" "$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  total=$(awk '/ requests in / {print $1}' <<<"$out")
  okrps=$(awk -v r="$rps" -v t="${total:-0}" -v x="${non2xx:-0}" 'BEGIN { printf "%.2f", (t > 0 ? r * (t - x) / t : 0) }')
  # wrk prints us, ms or s
  p99ms=$(awk -v v="$p99" 'BEGIN { n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.3f", n }')
  printf '%s %s %s %s %s\n' "$1" "$rps" "$p99ms" "${non2xx:-0}" "$okrps"
}

targets=(
  "nginx-static http://127.0.0.1:$nginx_port/"
  "meshd-healthz http://127.0.0.1:$meshd_port/healthz"
  "meshd-direct http://127.0.0.1:$meshd_port/internal/drain"
  "meshd-peer-ping http://127.0.0.1:$meshd_port/peer/ping"
  "meshd-registry-501 http://127.0.0.1:$meshd_port/wallet/balance"
  "meshd-sync-status http://127.0.0.1:$meshd_port/network/relay/sync/status"
  "meshd-console-page http://127.0.0.1:$meshd_port/"
  "meshd-console-cached http://127.0.0.1:$meshd_port/console/api/stats-raw"
)
# An operator session for the guarded section.
console_cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"password\":\"$console_token\"}" "http://127.0.0.1:$meshd_port/console/api/auth/verify" |
  awk 'tolower($1) == "set-cookie:" { sub(/;.*/, "", $2); print $2; exit }')
# The sync status answers from its pre-encoded snapshot once the first refresh is in.
for _ in $(seq 100); do
  curl -s -D - -o /dev/null "http://127.0.0.1:$meshd_port/network/relay/sync/status" | grep -qi '^X-Relay-Cache: snapshot-hit' && break
  sleep 0.1
done
rows=()
for round in $(seq "$rounds"); do
  for t in "${targets[@]}"; do
    read -r name url <<<"$t"
    header=""
    [ "$name" = meshd-console-cached ] && header="Cookie: $console_cookie"
    row=$(run "$name" "$url" "$header")
    echo "round $round: $row" >&2
    rows+=("$row")
  done
done

# Median of each target's rounds (the lower middle one for an even count).
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
summary=()
for t in "${targets[@]}"; do
  read -r name _ <<<"$t"
  rps=$(printf '%s\n' "${rows[@]}" | awk -v n="$name" '$1 == n { print $2 }' | median)
  p99=$(printf '%s\n' "${rows[@]}" | awk -v n="$name" '$1 == n { print $3 }' | median)
  non2xx=$(printf '%s\n' "${rows[@]}" | awk -v n="$name" '$1 == n { print $4 }' | median)
  okrps=$(printf '%s\n' "${rows[@]}" | awk -v n="$name" '$1 == n { print $5 }' | median)
  summary+=("$name $rps $p99 $non2xx $okrps")
done

base_rps=$(awk '{print $2}' <<<"${summary[0]}")
base_p99=$(awk '{print $3}' <<<"${summary[0]}")
printf '%-20s %12s %12s %10s %12s %12s %12s\n' target req/s ok/s p99_ms ok/nginx p99/nginx non-2xx
for r in "${summary[@]}"; do
  read -r name rps p99 non2xx okrps <<<"$r"
  awk -v n="$name" -v r="$rps" -v o="$okrps" -v p="$p99" -v br="$base_rps" -v bp="$base_p99" -v x="$non2xx" \
    'BEGIN { printf "%-20s %12.0f %12.0f %10.3f %12.2f %12.2f %12d\n", n, r, o, p, o/br, (bp>0 ? p/bp : 0), x }'
done
# The goals count answered requests (below 400) only: a refusal is no answer.
# The most polled route beside the cheapest one of the same server.
okof() { printf '%s\n' "${summary[@]}" | awk -v n="$1" '$1 == n { print $5 }'; }
rawof() { printf '%s\n' "${summary[@]}" | awk -v n="$1" '$1 == n { print $2 }'; }
healthz=$(okof meshd-healthz)
status=$(okof meshd-sync-status)
awk -v s="$status" -v h="$healthz" -v rs="$(rawof meshd-sync-status)" -v rh="$(rawof meshd-healthz)" \
  'BEGIN { printf "sync-status/healthz ok/s: %.2f (goal at least 0.80); counting refusals too: %.2f\n", (h > 0 ? s/h : 0), (rh > 0 ? rs/rh : 0) }'
page=$(okof meshd-console-page)
cached=$(okof meshd-console-cached)
awk -v p="$page" -v c="$cached" -v h="$healthz" -v rc="$(rawof meshd-console-cached)" -v rh="$(rawof meshd-healthz)" \
  'BEGIN { printf "console page/healthz ok/s: %.2f, cached section/healthz ok/s: %.2f (goal at least 0.50); cached counting refusals too: %.2f\n", (h > 0 ? p/h : 0), (h > 0 ? c/h : 0), (rh > 0 ? rc/rh : 0) }'
echo "(medians of $rounds rounds of wrk -t$threads -c$conns -d${secs}s, $(nproc) cores)"
