#!/bin/bash
# The whole road: the minimal example recipe, built as the ordinary user, becomes
# a disk image that boots to a login prompt, and the running system has what the
# recipe asked for. The same image boots under SeaBIOS on IDE and virtio and under
# OVMF on virtio, its qcow2 boots too, and a loop-less 2G build boots under OVMF
# and SeaBIOS.
# Then a JSON-mode build with --clean leaves nothing behind.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(oak_workdir boot)
jobdir=$(oak_workdir boot-job)
# The example recipe as it is, but also asking for a qcow2.
sed 's/^  formats: \[raw\]/  formats: [raw, qcow2]/' "$repo/recipes/minimal.yml" > "$jobdir/minimal.yml"
grep -q 'formats: \[raw, qcow2\]' "$jobdir/minimal.yml" || fail "could not ask for a qcow2"
# A copy built without loop devices, 2 GiB, in a work directory of its own.
lwork=$(oak_workdir boot-loopless)
sed 's/^  size: 5G/  size: 2G\n  loopless: true/' "$repo/recipes/minimal.yml" > "$jobdir/loopless.yml"
grep -q 'loopless: true' "$jobdir/loopless.yml" || fail "could not ask for a loop-less build"
chown "$OAK_E2E_USER" "$jobdir/minimal.yml" "$jobdir/loopless.yml"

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

# Started once the first build is done: two builds starting in the same second
# could pick the same container name.
oak_as_user bash -c "cd '$jobdir' && '$OAKRUNE' build --work-dir '$lwork' loopless.yml" \
  > "$jobdir/loopless.out" 2> "$jobdir/loopless.err" &
loopless_build=$!

# The other firmwares, buses and the qcow2, in parallel with the main boot below
# (-snapshot leaves the image as it is).
qcow2="$work/output/minimal.qcow2"
assert_file "$qcow2"
qemu-img check "$qcow2" > "$jobdir/qcow2-check.txt" || { cat "$jobdir/qcow2-check.txt"; fail "qemu-img check of the qcow2"; }
pids=()
boot_variant() { # NAME FIRMWARE DISK IMAGE
  BOOT_CHECK_FIRMWARE=$2 BOOT_CHECK_DISK=$3 BOOT_CHECK_LOG="$jobdir/boot-$1.log" BOOT_CHECK_COMMANDS='cat /proc/cmdline' \
    bash "$repo/scripts/boot-check.sh" "$4" debian debian > "$jobdir/boot-$1.out" 2>&1
}
boot_variant seabios-virtio bios virtio "$image" & pids+=("$!:seabios-virtio")
boot_variant ovmf-virtio uefi virtio "$image" & pids+=("$!:ovmf-virtio")
boot_variant qcow2-virtio bios virtio "$qcow2" & pids+=("$!:qcow2-virtio")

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

for entry in "${pids[@]}"; do
  name=${entry#*:}
  wait "${entry%%:*}" || { tail -40 "$jobdir/boot-$name.log" 2>/dev/null; fail "$name: the image did not boot to a login"; }
  assert_contains "$(cat "$jobdir/boot-$name.log")" "root=UUID="
done
pass "the image boots and the user logs in under SeaBIOS + IDE, SeaBIOS + virtio, OVMF + virtio; its qcow2 boots too"

wait "$loopless_build" || { tail -40 "$jobdir/loopless.err"; fail "the loop-less build failed"; }
limage="$lwork/output/minimal.img"
assert_eq 2147483648 "$(stat -c %s "$limage")" "size of the 2G image"
assert_contains "$(cat "$jobdir/loopless.err")" "Building the image without a loop device"
check_no_leftovers "$lwork"
boot_variant loopless-seabios bios virtio "$limage" & seabios=$!
boot_variant loopless-ovmf uefi virtio "$limage" || { tail -40 "$jobdir/boot-loopless-ovmf.log"; fail "the loop-less image did not boot under OVMF"; }
wait "$seabios" || { tail -40 "$jobdir/boot-loopless-seabios.log"; fail "the loop-less image did not boot under SeaBIOS"; }
pass "a loop-less 2G build makes a 2 GiB image that boots under OVMF + virtio and SeaBIOS + virtio"
oak_release_leftovers "$lwork"
sudo rm -rf --one-file-system "$lwork"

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
# Host programs (mkfs, parted) share standard output; the document comes last.
start = text.rfind("\n{\n") + 1 if not text.startswith("{\n") else 0
doc = json.loads(text[start:])
assert doc["success"] is True and doc["exit_code"] == 0, doc
assert doc["recipe"] == "small & quick", doc
assert doc["work_directory"] == sys.argv[2], doc
assert doc["output_file"] == sys.argv[3], doc
assert doc["output_formats"] == ["raw", "qcow2"] and doc["stages"] == 1, doc
assert "\\u0026" in text[start:]
PY
[ ! -e "$jwork" ] || fail "work directory $jwork still there after --clean"
assert_file "$jobdir/small.img"
check_no_leftovers "$jwork"
pass "JSON-mode build: document parses, image copied, work directory removed"
