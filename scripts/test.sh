#!/usr/bin/env bash
# Runs every test tier: installs what is missing, builds with sanitizers and
# runs the unit and integration tests, then builds the Release tool and runs
# the end-to-end tests against the real programs (tests/e2e/run.sh). Ends
# with the time of each tier and of each end-to-end script.
#
#   OAK_SKIP_E2E=1   stop after the unit and integration tests
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/common.sh"

jobs=$(nproc)
times=$(mktemp /tmp/oak-test-times.XXXXXX)
export OAK_E2E_TIMES_FILE=$times
run_start=$(date +%s)

summary() {
  local rc=$?
  echo
  echo "Times (total $(($(date +%s) - run_start))s):"
  awk '{ printf "  %-36s %6ss %s\n", $1, $2, $3 }' "$times"
  rm -f "$times"
  exit "$rc"
}
trap summary EXIT

# Runs one tier and records its time, also when it fails.
tier() { # NAME CMD...
  local name=$1 start rc=0
  shift
  start=$(date +%s)
  "$@" || rc=$?
  printf 'tier/%s %s %s\n' "$name" "$(($(date +%s) - start))" "$([ "$rc" -eq 0 ] && echo PASS || echo FAIL)" >>"$times"
  return "$rc"
}

tier setup-debug bash "$here/setup.sh" --debug --no-release
# Some integration tests run the tool as the ordinary user with sudo.
tier test-user bash "$here/e2e-up.sh" --user-only
# The Release build for the end-to-end tests compiles while the sanitizer tests run:
# the two share no files, and the tests mostly wait on their fakes.
release_log=$(mktemp /tmp/oak-release-build.XXXXXX)
release_pid=
if [ -z "${OAK_SKIP_E2E:-}" ]; then
  tier setup-release bash "$here/setup.sh" >"$release_log" 2>&1 &
  release_pid=$!
fi
log "unit and integration tests (Debug, ASan/UBSan)"
unit_rc=0
tier unit+integration ctest --test-dir "$repo/${OAK_DEBUG_BUILD_DIR:-build-debug}" --output-on-failure -j "$jobs" ||
  unit_rc=$?
release_rc=0
[ -z "$release_pid" ] || wait "$release_pid" || release_rc=$?
if [ -n "$release_pid" ]; then
  log "Release build (made beside the tests)"
  cat "$release_log"
fi
rm -f "$release_log"
[ "$unit_rc" -eq 0 ] || exit "$unit_rc"
[ "$release_rc" -eq 0 ] || exit "$release_rc"

[ -z "${OAK_SKIP_E2E:-}" ] || exit 0
log "end-to-end tests"
tier e2e env OAKRUNE_BIN="$repo/${OAK_BUILD_DIR:-build}/oakrune" bash "$repo/tests/e2e/run.sh"
