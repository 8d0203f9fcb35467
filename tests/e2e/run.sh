#!/usr/bin/env bash
# Runs the end-to-end tests: brings the environment up (scripts/e2e-up.sh),
# runs every tests/e2e/test_*.sh as root, several side by side, prints
# PASS/FAIL with timings per script and a closing table, and stops what it
# started on every way out.
#
#   OAK_E2E_ONLY=PATTERN     run only scripts whose name contains PATTERN
#                            (a shell glob; several separated by '|' or ',')
#   OAK_E2E_JOBS=N           scripts run at once (default: from the core count)
#   OAK_E2E_KEEP_UP=1        leave the registry and proxy running afterwards
#                            (they are also left when they were up before)
#   OAK_E2E_TEST_TIMEOUT=S   per-script limit in seconds (default 2400)
#   OAK_E2E_TIMES_FILE=PATH  also write "NAME SECONDS STATUS" lines there
#   OAKRUNE_BIN=PATH         the tool to test (default build/oakrune)
#   OAK_E2E_WORK_PREFIX=P    each script works below P+NAME- (default /tmp/oak-e2e-)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
logs=${OAK_E2E_LOG_DIR:-/tmp/oak-e2e-logs}
timeout_s=${OAK_E2E_TEST_TIMEOUT:-2400}

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

# Scripts are mostly CPU-bound (apt, mkfs, QEMU under TCG): more at once than the
# cores can carry only stretches each one towards its timeout. Yet each script also
# waits (a guest's boot behind one TCG thread, the package proxy, fsync): on two or
# three cores two scripts side by side fill the gaps one alone leaves.
default_jobs() {
  local cores
  cores=$(nproc)
  if [ "$cores" -ge 12 ]; then echo 5
  elif [ "$cores" -ge 6 ]; then echo 3
  elif [ "$cores" -ge 2 ]; then echo 2
  else echo 1
  fi
}
jobs=${OAK_E2E_JOBS:-$(default_jobs)}

# Services that were already up (someone else's run, or a developer's own
# e2e-up) are left running; only what this run started is stopped.
already_up=
if curl -sf -m 5 http://127.0.0.1:5000/v2/ >/dev/null 2>&1 &&
  curl -s --connect-timeout 5 --max-time 10 -o /dev/null http://127.0.0.1:3142 2>/dev/null; then
  already_up=1
fi

running=()
down() {
  local pid
  for pid in "${running[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null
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
scripts=()
for script in "$here"/test_*.sh; do
  [ -e "$script" ] || continue
  selected "$(basename "$script" .sh)" && scripts+=("$script")
done
if [ "${#scripts[@]}" -eq 0 ]; then
  echo "FAIL: no e2e script matched" >&2
  exit 1
fi

# The longest scripts start first so that the side-by-side run ends soonest; a
# script names its weight in a "# e2e-weight: N" line (default 1).
weight() { sed -n 's/^# e2e-weight: *\([0-9]\+\).*/\1/p' "$1" | head -n1 | grep . || echo 1; }
mapfile -t scripts < <(for s in "${scripts[@]}"; do printf '%s %s\n' "$(weight "$s")" "$s"; done |
  sort -k1,1nr -k2,2 | cut -d' ' -f2-)

declare -A started_at result secs
# Each script gets its own work-directory prefix (below the caller's, when one
# is given), so scripts running side by side never share a directory, a canary
# or a stage cache, nor do two runs that were given different prefixes.
start_script() {
  local script=$1 name
  name=$(basename "$script" .sh)
  echo "=== RUN  $name"
  started_at[$name]=$(date +%s)
  setsid bash -c '
    export OAK_E2E_WORK_PREFIX=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}$1-
    timeout --kill-after=30 "$2" bash "$3" </dev/null >"$4" 2>&1
  ' _ "${name#test_}" "$timeout_s" "$script" "$logs/$name.log" &
  running+=("$!")
  pid_name[$!]=$name
}

# Removes the directories PREFIX*, after releasing what a broken build left
# mounted or attached below them.
remove_work_dirs() { # PREFIX
  local dir
  for dir in "$1"*; do
    [ -d "$dir" ] || continue
    findmnt -rn -o TARGET | awk -v d="$dir" 'index($0, d) == 1' | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
    rm -rf --one-file-system "$dir" || true
  done
}

declare -A pid_name
finish() { # PID STATUS
  local pid=$1 rc=$2 name=${pid_name[$1]}
  secs[$name]=$(($(date +%s) - started_at[$name]))
  local keep=()
  for p in "${running[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  running=("${keep[@]}")
  if [ "$rc" -eq 0 ]; then
    result[$name]=PASS
    echo "=== PASS $name (${secs[$name]}s)"
    # A passed script's work directories (a gigabyte or more each) go at once, so
    # a whole run fits a small disk; a failed one's stay for reading.
    remove_work_dirs "${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}${name#test_}-"
  else
    result[$name]=FAIL
    [ "$rc" -eq 124 ] && echo "=== $name timed out after ${timeout_s}s"
    echo "=== FAIL $name (${secs[$name]}s, exit $rc, log $logs/$name.log); its last lines:"
    tail -n 40 "$logs/$name.log" | sed 's/^/    /'
  fi
}

total_start=$(date +%s)
next=0
while [ "$next" -lt "${#scripts[@]}" ] || [ "${#running[@]}" -gt 0 ]; do
  while [ "$next" -lt "${#scripts[@]}" ] && [ "${#running[@]}" -lt "$jobs" ]; do
    start_script "${scripts[$next]}"
    next=$((next + 1))
  done
  wait -n -p done_pid "${running[@]}"
  rc=$?
  finish "$done_pid" "$rc"
done

passed=0 failed=0 failures=()
echo
echo "e2e: ${#scripts[@]} scripts in $(($(date +%s) - total_start))s, $jobs at a time"
for name in $(printf '%s\n' "${!result[@]}" | sort); do
  printf '  %-28s %s %5ss\n' "$name" "${result[$name]}" "${secs[$name]}"
  [ -z "${OAK_E2E_TIMES_FILE:-}" ] || printf 'e2e/%s %s %s\n' "$name" "${secs[$name]}" "${result[$name]}" >>"$OAK_E2E_TIMES_FILE"
  if [ "${result[$name]}" = PASS ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$name"); fi
done
[ "${#failures[@]}" -eq 0 ] || echo "failed: ${failures[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
