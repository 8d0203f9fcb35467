#!/bin/bash
# The whole road: the minimal example recipe, built as the ordinary user, becomes
# a disk image that boots to a login prompt, and the running system has what the
# recipe asked for. Then a JSON-mode build with --clean leaves nothing behind.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(oak_workdir boot)
jobdir=$(oak_workdir boot-job)
cp "$repo/recipes/minimal.yml" "$jobdir/minimal.yml"
chown "$OAK_E2E_USER" "$jobdir/minimal.yml"

start=$(date +%s)
if ! oak_as_user bash -c "cd '$jobdir' && /usr/bin/time -v -o '$jobdir/time.txt' '$OAKRUNE' build --work-dir '$work' minimal.yml --output '$jobdir/copy.img'" \
    > "$jobdir/build.out" 2> "$jobdir/build.err"; then
  tail -40 "$jobdir/build.err"
  fail "minimal recipe did not build"
fi
echo "build: $(( $(date +%s) - start )) s, peak RSS $(awk -F': ' '/Maximum resident/ {print $2}' "$jobdir/time.txt") KiB"
assert_contains "$(cat "$jobdir/build.out")" "✅ Build completed successfully!"
assert_contains "$(cat "$jobdir/build.out")" "📋 Copied to: $jobdir/copy.img"
image="$work/output/minimal.img"
assert_file "$image"
if head -c 64 "$image" | grep -q 'oakrune image:'; then
  fail "the build fell back to the placeholder: $(grep -i 'falling back' "$jobdir/build.err" | tail -1)"
fi
echo "image: $(stat -c %s "$image") bytes, $(du -k "$image" | cut -f1) KiB used"
check_no_leftovers "$work"
pass "minimal recipe built into a real disk image"

transcript="$jobdir/boot.log"
BOOT_CHECK_LOG="$transcript" BOOT_CHECK_COMMANDS=$'id debian\ncat /etc/default/locale\nreadlink /etc/localtime\ndate +%Z\ndpkg-query -W -f=\'${Package} ${Status}\\n\' systemd-sysv locales tzdata\nstat -c \'%a %U\' /usr/bin/su /usr/bin/passwd\nlocale -a' \
  bash "$repo/scripts/boot-check.sh" "$image" debian debian || { tail -60 "$transcript" 2>/dev/null; fail "image did not boot to a login"; }
log=$(cat "$transcript")
assert_contains "$log" "groups="
assert_contains "$log" "(sudo)"
assert_contains "$log" "(users)"
assert_contains "$log" "LANG=en_US.UTF-8"
assert_contains "$log" "/usr/share/zoneinfo/Europe/Berlin"
assert_contains "$log" "systemd-sysv install ok installed"
assert_contains "$log" "tzdata install ok installed"
assert_contains "$log" "4755 root"
assert_contains "$log" "en_US.utf8"
case "$log" in *$'\nrunning'*|*$'\ndegraded'*|*$'\nstarting'*) ;; *) fail "systemctl is-system-running gave no state" ;; esac
pass "booted system has the recipe's user, groups, locale, timezone, packages and setuid bits"

# JSON mode with an output file and --clean, on a small recipe.
jwork=$(oak_workdir json)
cat > "$jobdir/small.yml" <<YAML
name: small & quick
base-image: $OAK_E2E_IMAGE
stages:
  - type: org.millrace.debian.timezone
    options:
      timezone: UTC
output:
  formats: [raw, qcow2]
YAML
chown "$OAK_E2E_USER" "$jobdir/small.yml"
oak_as_user bash -c "cd '$jobdir' && '$OAKRUNE' build --json --quiet --clean --work-dir '$jwork' -o '$jobdir/small.img' small.yml" \
  > "$jobdir/json.out" 2> "$jobdir/json.err" || { tail -20 "$jobdir/json.err"; fail "JSON-mode build failed"; }
python3 - "$jobdir/json.out" "$jwork" "$jobdir/small.img" <<'PY'
import json, sys
text = open(sys.argv[1]).read()
# Host programs' output goes to standard error in this mode: the document is all there is.
doc = json.loads(text)
assert doc["success"] is True and doc["exit_code"] == 0, doc
assert doc["recipe"] == "small & quick", doc
assert doc["work_directory"] == sys.argv[2], doc
assert doc["output_file"] == sys.argv[3], doc
assert doc["output_formats"] == ["raw", "qcow2"] and doc["stages"] == 1, doc
assert "\\u0026" in text
PY
[ ! -e "$jwork" ] || fail "work directory $jwork still there after --clean"
assert_file "$jobdir/small.img"
check_no_leftovers "$jwork"
pass "JSON-mode build: document parses, image copied, work directory removed"
