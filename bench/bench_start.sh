# Sourced by the bench and soak scripts: builds the named targets in
# build/$preset (the caller's $preset, else $PRESET, else release), starts a
# throwaway PostgreSQL that goes away on exit, and sets url and port to it,
# build to the build dir the binaries run from, and exports what the benches
# read (database URL, source and build dirs).
#   . "$root/bench/bench_start.sh" <target>...      JOBS=2
# Prebuilt binaries, so that one swapped in (an older meshd for an A/B) runs
# as it is: NO_BUILD=1 configures and builds nothing and runs what
# build/$preset holds; BUILD_DIR=DIR (relative to the checkout's root) does the
# same with the binaries of another build dir. Either stops before anything
# starts when a target's binary is missing. The migrations are this checkout's.
# The benches and soaks start the meshd and lattix of that same dir (MESHD_BIN,
# LATTIX_BIN, exported here; a MESHD_BIN the caller gives wins), and the meshd
# path is printed before the run.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=${preset:-${PRESET:-release}}
build=${BUILD_DIR:-build/$preset}
build=$(cd "$root" && realpath -m "$build")

# Where each target's binary is in a build dir.
bench_binary() {
  case $1 in
    meshd) echo "$build/cmd/meshd/meshd" ;;
    lattix) echo "$build/lattix/lattix" ;;
    *_test) echo "$build/tests/soak/$1" ;;
    *) echo "$build/bench/$1" ;;
  esac
}

if [[ -n "${BUILD_DIR:-}" || "${NO_BUILD:-0}" == 1 ]]; then
  missing=()
  for target in "$@"; do
    [[ -x "$(bench_binary "$target")" ]] || missing+=("$(bench_binary "$target")")
  done
  if ((${#missing[@]})); then
    printf 'bench: prebuilt binary missing (NO_BUILD=1 or BUILD_DIR builds nothing): %s\n' "${missing[@]}" >&2
    exit 1
  fi
  echo "(prebuilt binaries of $build, not rebuilt)" >&2
else
  scripts/bootstrap >/dev/null
  cmake --preset "$preset" >/dev/null
  cmake --build "$build" --parallel "${JOBS:-2}" --target "$@" >/dev/null
fi

# The nodes a bench starts come from the same build dir as the bench (MESHD_BIN
# given by the caller wins), not from the build the bench binary was made in.
MESHD_BIN=${MESHD_BIN:+$(realpath -m "$MESHD_BIN")}
MESHD_BIN=${MESHD_BIN:-$(bench_binary meshd)}
LATTIX_BIN=${LATTIX_BIN:+$(realpath -m "$LATTIX_BIN")}
LATTIX_BIN=${LATTIX_BIN:-$(bench_binary lattix)}
export MESHD_BIN LATTIX_BIN
for target in "$@"; do
  [ "$target" = meshd ] || continue
  [ -x "$MESHD_BIN" ] || { echo "bench: meshd missing: $MESHD_BIN" >&2; exit 1; }
  echo "(meshd: $MESHD_BIN)" >&2
done

# Every process under this script, children first listed before theirs.
bench_descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    bench_descendants "$child"
  done
}
# What still runs under the script (a bench and its meshd nodes, on a signal
# or a failed step) is stopped before its database goes: SIGTERM, up to 20 s,
# then SIGKILL. Bash runs this trap once the command in the foreground has
# returned; a signal to the whole process group (Ctrl-C, timeout) reaches the
# bench at once, and the bench stops its own nodes.
bench_stop_descendants() {
  local pids
  pids=$(bench_descendants $$)
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 $pids 2>/dev/null || return 0
    sleep 0.2
  done
  kill -KILL $pids 2>/dev/null || true
}
pgdir=$(scripts/pg start)
cleanup() {
  bench_stop_descendants
  scripts/pg destroy "$pgdir" || true
}
# On a signal: clean up, then die of that signal, so that the script goes no
# further and its caller (a shell loop, timeout) sees a signal death.
bench_on_signal() {
  # A second Ctrl-C must not cut the clean-up short.
  trap '' INT TERM
  trap - EXIT
  cleanup
  trap - "$1"
  kill -s "$1" $$
}
trap cleanup EXIT
trap 'bench_on_signal INT' INT
trap 'bench_on_signal TERM' TERM
url=$(scripts/pg url "$pgdir")
port=$(scripts/pg port "$pgdir")

MESHD_TEST_DATABASE_URL=$url
MESHD_SOURCE_DIR=$root
MESHD_BUILD_DIR=$build
export MESHD_TEST_DATABASE_URL MESHD_SOURCE_DIR MESHD_BUILD_DIR
