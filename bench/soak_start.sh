# Sourced by the soak scripts: builds the soak's test binary with meshd and
# lattix in build/$PRESET (dev unless set) and starts a throwaway PostgreSQL
# that goes away on exit, as bench_start.sh does.
#   . bench/soak_start.sh <test target>       PRESET=dev JOBS=2
preset=${PRESET:-dev}
. "$(dirname "${BASH_SOURCE[0]}")/bench_start.sh" "$1" meshd lattix
