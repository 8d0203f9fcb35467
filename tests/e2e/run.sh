#!/usr/bin/env bash
# Runs the end-to-end tests: brings the environment up (scripts/e2e-up.sh),
# runs every tests/e2e/test_*.sh in name order as root, prints PASS/FAIL with
# timings per script and a closing count, and stops what it started on every
# way out.
#
#   OAK_E2E_ONLY=PATTERN     run only scripts whose name contains PATTERN
#                            (a shell glob; several separated by '|' or ',')
#   OAK_E2E_KEEP_UP=1        leave the registry and proxy running afterwards
#                            (they are also left when they were up before)
#   OAK_E2E_TEST_TIMEOUT=S   per-script limit in seconds (default 2400)
#   OAKRUNE_BIN=PATH         the tool to test (default build/oakrune)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
logs=${OAK_E2E_LOG_DIR:-/tmp/oak-e2e-logs}
timeout_s=${OAK_E2E_TEST_TIMEOUT:-2400}

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

# Services that were already up (someone else's run, or a developer's own
# e2e-up) are left running; only what this run started is stopped.
already_up=
if curl -sf -m 5 http://127.0.0.1:5000/v2/ >/dev/null 2>&1 &&
  curl -s --connect-timeout 5 --max-time 10 -o /dev/null http://127.0.0.1:3142 2>/dev/null; then
  already_up=1
fi

down() {
  if [ -z "${OAK_E2E_KEEP_UP:-}" ] && [ -z "$already_up" ]; then
    bash "$repo/scripts/e2e-down.sh" || true
  fi
}
trap down EXIT
trap 'exit 130' INT TERM HUP

bash "$repo/scripts/e2e-up.sh" || { echo "FAIL: e2e environment did not come up" >&2; exit 1; }

selected() {
  local name=$1 pat
  [ -n "${OAK_E2E_ONLY:-}" ] || return 0
  IFS='|,' read -r -a pats <<<"$OAK_E2E_ONLY"
  for pat in "${pats[@]}"; do
    # shellcheck disable=SC2053
    [[ $name == *$pat* ]] && return 0
  done
  return 1
}

mkdir -p "$logs"
passed=0 failed=0 failures=()
total_start=$(date +%s)
for script in "$here"/test_*.sh; do
  [ -e "$script" ] || continue
  name=$(basename "$script" .sh)
  selected "$name" || continue
  echo "=== RUN  $name"
  start=$(date +%s)
  # Output goes to the console and to a log per script for later reading.
  timeout --kill-after=30 "$timeout_s" bash "$script" </dev/null 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  secs=$(($(date +%s) - start))
  if [ "$rc" -eq 0 ]; then
    echo "=== PASS $name (${secs}s)"
    passed=$((passed + 1))
  else
    [ "$rc" -eq 124 ] && echo "=== $name timed out after ${timeout_s}s"
    echo "=== FAIL $name (${secs}s, exit $rc, log $logs/$name.log)"
    failed=$((failed + 1))
    failures+=("$name")
  fi
done

echo
echo "e2e: $((passed + failed)) scripts in $(($(date +%s) - total_start))s"
[ "${#failures[@]}" -eq 0 ] || echo "failed: ${failures[*]}"
echo "$passed passed, $failed failed"
if [ $((passed + failed)) -eq 0 ]; then
  echo "FAIL: no e2e script matched" >&2
  exit 1
fi
[ "$failed" -eq 0 ]
