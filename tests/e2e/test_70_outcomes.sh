#!/bin/bash
# e2e-weight: 2 (longest first when scripts run side by side)
# Outcomes a pipeline can trust, with the real tools as the ordinary user: two
# builds at the same moment in different work directories both succeed; a build
# killed with SIGKILL during the copy into the image (the loop path, taken where no
# overlay of the tree can be mounted: here a work directory with a comma) leaves the copy running and
# its loop device behind (the mount, in the build's own namespace, is never the
# host's), and the next build in that work directory, started at once, ends the
# copy, releases the device first and succeeds; a JSON-mode build's standard output is one JSON document.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

jobdir=$(oak_workdir outcomes-job)
oak_write_recipe "$jobdir/box.yml" box <<YAML
  - type: org.millrace.qemu
    options:
      formats: [qcow2]
      size: 16M
YAML
recipe=$jobdir/box.yml

# A bootable image, not the placeholder: GPT with GRUB's boot code in the first sector.
check_image() { # IMAGE
  assert_file "$1"
  head -c 512 "$1" | grep -aq GRUB || fail "$1 holds no GRUB boot code"
  assert_contains "$(parted -m "$1" unit s print 2>/dev/null)" ":gpt:"
}

# 1. Two builds at the same moment, one user, different work directories.
work_a=$(oak_workdir outcomes-a)
work_b=$(oak_workdir outcomes-b)
oak_as_user "$OAKRUNE" build --work-dir "$work_a" "$recipe" > "$jobdir/a.out" 2> "$jobdir/a.err" &
pid_a=$!
oak_as_user "$OAKRUNE" build --work-dir "$work_b" "$recipe" > "$jobdir/b.out" 2> "$jobdir/b.err" &
pid_b=$!
rc_a=0; wait "$pid_a" || rc_a=$?
rc_b=0; wait "$pid_b" || rc_b=$?
[ "$rc_a" = 0 ] || { tail -20 "$jobdir/a.err"; fail "the first of two simultaneous builds failed ($rc_a)"; }
[ "$rc_b" = 0 ] || { tail -20 "$jobdir/b.err"; fail "the second of two simultaneous builds failed ($rc_b)"; }
check_image "$work_a/output/box.img"
check_image "$work_b/output/box.img"
name_a=$(grep -o 'Using container name: oak-[0-9-]*' "$jobdir/a.err")
name_b=$(grep -o 'Using container name: oak-[0-9-]*' "$jobdir/b.err")
[ "$name_a" != "$name_b" ] || fail "both builds used one container name: $name_a"
check_no_leftovers "$work_a"
check_no_leftovers "$work_b"
pass "two builds at once in different work directories both succeed, with different container names"

# 2. SIGKILL during the copy into the image, then a build in the same directory at once.
# The copy under sudo is caught and held still (SIGSTOP), so it surely runs on when its
# build dies, keeping the mount busy, as a long copy would. The comma in the name keeps
# the build on the loop path: overlayfs's options cannot name it.
work=$(oak_workdir outcomes-kill,loop)
oak_build_until_mounted "$work" "$recipe" "$jobdir/kill.out" "$jobdir/kill.err"
killed=$OAK_BUILD_PID
copy=
for _ in $(seq 1 3000); do
  copy=$(pgrep -f -- "^(/[^ ]*/)?cp -a $work/rootfs/. /proc/[0-9]+/root$work/mount/" | head -1) && [ -n "$copy" ] && break
  kill -0 "$OAK_RUNNER" 2> /dev/null || break
  sleep 0.01
done
[ -n "$copy" ] || { wait "$OAK_RUNNER" || true; tail -20 "$jobdir/kill.err"; fail "the copy into the image was never seen"; }
kill -STOP "$copy"
kill -KILL "$killed"
wait "$OAK_RUNNER" || true
# The mount lived in the build's own namespace: its holder ended with the tool, and the
# host never saw the mount; the stopped copy still holds the file system and its device.
if findmnt -n "$work/mount" > /dev/null 2>&1; then fail "the killed build's mount is in the host's namespace"; fi
assert_file "$work/.held" "journal of the killed build"
assert_contains "$(cat "$work/.held")" "pid $killed"
assert_contains "$(cat "$work/.held")" "process "
oak_as_user "$OAKRUNE" build --work-dir "$work" "$recipe" > "$jobdir/after.out" 2> "$jobdir/after.err" ||
  { kill -KILL "$copy" 2> /dev/null || true; tail -30 "$jobdir/after.err"; fail "the build right after the killed one failed"; }
err=$(cat "$jobdir/after.err")
assert_contains "$err" "holds what a dead build (pid $killed) left: releasing it"
assert_contains "$err" "Ending process $copy (cp) left running by pid $killed"
assert_contains "$err" "Detaching loop device /dev/loop"
# Gone, or a zombie that nothing here reaps: either way it holds no file.
case "$(awk '{print $3}' "/proc/$copy/stat" 2> /dev/null || true)" in
  '' | Z | X) ;;
  *) kill -KILL "$copy"; fail "the killed build's copy still runs" ;;
esac
check_image "$work/output/box.img"
[ ! -e "$work/.held" ] || fail "journal left after a good build: $(cat "$work/.held")"
check_no_leftovers "$work"
pass "a build right after one SIGKILLed during its copy ends the copy, releases its mount and loop device, then succeeds"

# 3. JSON mode: standard output is one JSON document, whole.
work=$(oak_workdir outcomes-json)
oak_as_user "$OAKRUNE" build --json --work-dir "$work" "$recipe" > "$jobdir/json.out" 2> "$jobdir/json.err" ||
  { tail -20 "$jobdir/json.err"; fail "the JSON-mode build failed"; }
python3 -c 'import json,sys; json.load(sys.stdin)' < "$jobdir/json.out" ||
  fail "standard output is not one JSON document: $(head -c 300 "$jobdir/json.out")"
python3 - "$jobdir/json.out" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["success"] is True and doc["exit_code"] == 0, doc
assert [s["type"] for s in doc["stage_timings"]] == ["org.millrace.qemu"], doc
assert doc["duration_seconds"] >= sum(s["seconds"] for s in doc["stage_timings"]), doc
PY
# The host programs' output went to standard error.
assert_contains "$(cat "$jobdir/json.err")" "Creating filesystem with"
check_no_leftovers "$work"
pass "a JSON-mode build prints exactly one document on standard output"

for name in outcomes-a outcomes-b outcomes-kill,loop outcomes-json outcomes-job; do
  dir=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}$name
  oak_release_leftovers "$dir"
  sudo rm -rf --one-file-system "$dir"
done
