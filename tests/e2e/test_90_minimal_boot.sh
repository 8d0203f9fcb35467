#!/bin/bash
# e2e-weight: 9 (longest first when scripts run side by side)
# The whole road: the minimal example recipe, built as the ordinary user, becomes
# a disk image that boots to a login prompt, and the running system has what the
# recipe asked for. The same image boots under SeaBIOS on IDE and virtio and under
# OVMF on virtio, its qcow2 boots too, and a loop-less 2G build boots under OVMF
# and SeaBIOS.
# Then a JSON-mode build with --clean leaves nothing behind.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

work=$(oak_workdir boot)
jobdir=$(oak_workdir boot-job)
# The example recipe as it is, but also asking for a qcow2.
sed 's/^  formats: \[raw\]/  formats: [raw, qcow2]/' "$OAK_REPO/recipes/minimal.yml" > "$jobdir/minimal.yml"
grep -q 'formats: \[raw, qcow2\]' "$jobdir/minimal.yml" || fail "could not ask for a qcow2"
# A copy built without loop devices, 2 GiB, in a work directory of its own.
lwork=$(oak_workdir boot-loopless)
sed 's/^  size: 5G/  size: 2G\n  loopless: true/' "$OAK_REPO/recipes/minimal.yml" > "$jobdir/loopless.yml"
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

# One initramfs per build: the kernel's own hook and the trigger are held back and
# the stage makes it once; the documented success line comes from the generation
# and from the stage.
log=$(cat "$jobdir/build.out" "$jobdir/build.err")
assert_eq 1 "$(grep -c 'update-initramfs: Generating /boot/initrd.img-' <<<"$log" || true)" "initramfs generations"
assert_eq 2 "$(grep -c 'Initramfs generated successfully' <<<"$log" || true)" "initramfs success lines"
pass "the kernel build made its initramfs once"

# Boots of one image run side by side: -snapshot keeps each one's writes apart.
# boot NAME [STDIN] -- ARGS...: `oakrune boot --accel tcg ARGS` as the test user,
# output in $jobdir/NAME.out and .err, exit status in NAME.rc.
boot() {
  local name=$1 input=$2 rc=0
  shift 3
  printf '%s' "$input" | oak_as_user "$OAKRUNE" boot --accel tcg --timeout 600 --keep-log "$jobdir/$name.log" "$@" \
    > "$jobdir/$name.out" 2> "$jobdir/$name.err" || rc=$?
  echo "$rc" > "$jobdir/$name.rc"
}
show_boot() { # NAME
  echo "--- oakrune boot ($1): exit $(cat "$jobdir/$1.rc")"
  cat "$jobdir/$1.out" "$jobdir/$1.err"
}
boot_failed() { # NAME MESSAGE
  show_boot "$1"
  echo "--- end of the serial transcript:"
  tail -c 3000 "$jobdir/$1.log" 2>/dev/null | tr -d '\r' || true
  fail "$2"
}

# Started once the first build is done: two builds starting in the same second
# could pick the same container name.
oak_as_user bash -c "cd '$jobdir' && '$OAKRUNE' build --work-dir '$lwork' loopless.yml" \
  > "$jobdir/loopless.out" 2> "$jobdir/loopless.err" &
loopless_build=$!

qcow2="$work/output/minimal.qcow2"
assert_file "$qcow2"
qemu-img check "$qcow2" > "$jobdir/qcow2-check.txt" || { cat "$jobdir/qcow2-check.txt"; fail "qemu-img check of the qcow2"; }

start=$(date +%s)
boot ide-login $'debian\n' -- --disk ide --login debian \
  --run 'id debian' --run 'cat /etc/default/locale' --run 'readlink /etc/localtime' --run 'date +%Z' \
  --run "dpkg-query -W -f='\${Package} \${Status}\n' systemd-sysv locales tzdata" \
  --run "stat -c '%a %U' /usr/bin/su /usr/bin/passwd" --run 'locale -a' \
  --run 'systemctl is-system-running || true' --run 'ls -A /var/cache/apt /var/cache/apt/archives' \
  "$image" & boots=("$!")
boot seabios-virtio $'debian\n' -- --disk virtio --login debian --run 'cat /proc/cmdline' "$image" & boots+=("$!")
boot ovmf-virtio $'debian\n' -- --uefi --disk virtio --login debian --run 'cat /proc/cmdline' "$image" & boots+=("$!")
boot qcow2-virtio $'debian\n' -- --disk virtio --login debian --run 'cat /proc/cmdline' "$qcow2" & boots+=("$!")
boot wrong-password $'not-the-password\n' -- --disk ide --json --login debian --run id "$image" & boots+=("$!")
wait "${boots[@]}"
echo "five boots side by side: $(( $(date +%s) - start )) s"
[ "$(cat "$jobdir/ide-login.rc")" = 0 ] || boot_failed ide-login "image did not boot to a login on IDE"
show_boot ide-login
out=$(cat "$jobdir/ide-login.out")
for part in "login prompt" "logged in as debian" "✅ Boot check passed" "--- id debian (exit status 0)" \
    "groups=" "(sudo)" "(users)" "LANG=en_US.UTF-8" "/usr/share/zoneinfo/Europe/Berlin" \
    "systemd-sysv install ok installed" "tzdata install ok installed" "4755 root" "en_US.utf8"; do
  assert_contains "$out" "$part"
done
# The guest kernel may print on the same serial line between a command and its output.
quiet_out=$(grep -v -E '^\[ *[0-9]+\.[0-9]+\] ' "$jobdir/ide-login.out" || true)
case "$quiet_out" in
  *$'(exit status 0)\nrunning'*|*$'(exit status 0)\ndegraded'*|*$'(exit status 0)\nstarting'*) ;;
  *) fail "systemctl is-system-running gave no state" ;;
esac
assert_contains "$(cat "$jobdir/ide-login.log")" "Linux version"
assert_contains "$out" "--- ls -A /var/cache/apt /var/cache/apt/archives (exit status 0)"
case "$out" in
  *.deb*|*pkgcache.bin*) fail "the image keeps downloaded packages or apt's package caches: $out" ;;
esac
pass "booted system has the recipe's user, groups, locale, timezone, packages and setuid bits, and no downloaded packages"

for name in seabios-virtio ovmf-virtio qcow2-virtio; do
  [ "$(cat "$jobdir/$name.rc")" = 0 ] || boot_failed "$name" "$name: the image did not boot to a login"
  assert_contains "$(cat "$jobdir/$name.out")" "root=UUID="
done
pass "the image boots and the user logs in under SeaBIOS + IDE, SeaBIOS + virtio, OVMF + virtio; its qcow2 boots too"

# A qcow2 that names another file, a backing file or an external data file, is refused
# before QEMU starts, run by root as the report that found it was: each root-only
# canary keeps its bytes and its access time, and no transcript was begun (it is
# opened before QEMU starts).
rdir=$(oak_workdir boot-refusals)
printf 'backing-canary-bytes\n' > "$rdir/backing-canary"
qemu-img create -q -f qcow2 -u -b "$rdir/backing-canary" -F raw "$rdir/backing.qcow2" 64M
# qemu-img create truncates a data file: the canary's bytes are written after it.
qemu-img create -q -f qcow2 -o data_file="$rdir/data-canary" "$rdir/data.qcow2" 64M
printf 'data-canary-bytes\n' > "$rdir/data-canary"
chown root: "$rdir/backing-canary" "$rdir/data-canary"
chmod 0600 "$rdir/backing-canary" "$rdir/data-canary"
touch -a -d 2000-01-01 "$rdir/backing-canary" "$rdir/data-canary"
before=$(stat -c '%X %s' "$rdir/backing-canary" "$rdir/data-canary")
declare -A refused=([backing]="has a backing file ($rdir/backing-canary)"
                    [data]="has an external data file ($rdir/data-canary)")
for kind in backing data; do
  rc=0
  "$OAKRUNE" boot --accel tcg --timeout 60 --keep-log "$rdir/$kind.log" "$rdir/$kind.qcow2" \
    > "$rdir/$kind.out" 2> "$rdir/$kind.err" || rc=$?
  assert_eq 1 "$rc" "$kind: exit status"
  assert_eq "Error: $rdir/$kind.qcow2 ${refused[$kind]}: oakrune boot starts only self-contained images; run qemu-img convert first" \
    "$(cat "$rdir/$kind.err")"
  assert_eq "" "$(cat "$rdir/$kind.out")" "$kind: nothing booted"
  [ ! -e "$rdir/$kind.log" ] || fail "$kind: QEMU was started (its transcript exists)"
done
assert_eq "$before" "$(stat -c '%X %s' "$rdir/backing-canary" "$rdir/data-canary")" "the canaries' access times and sizes"
assert_eq "backing-canary-bytes" "$(cat "$rdir/backing-canary")"
assert_eq "data-canary-bytes" "$(cat "$rdir/data-canary")"
sudo rm -rf --one-file-system "$rdir"
pass "a qcow2 with a backing file or an external data file is refused before QEMU starts; its canary is never read"

[ "$(cat "$jobdir/wrong-password.rc")" = 1 ] || boot_failed wrong-password "a wrong password did not fail the boot check"
assert_eq "Error: login as debian failed: Login incorrect" "$(cat "$jobdir/wrong-password.err")"
python3 - "$jobdir/wrong-password.out" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["success"] is False and doc["exit_code"] == 1, doc
assert doc["error"] == "login as debian failed: Login incorrect", doc
assert doc["login_prompt"] is True and doc["commands"] == [], doc
PY
if grep -q 'not-the-password' "$jobdir"/wrong-password.*; then
  fail "the typed password shows in the output or the transcript"
fi
pass "a wrong password ends the check with status 1 and one error line"

wait "$loopless_build" || { tail -40 "$jobdir/loopless.err"; fail "the loop-less build failed"; }
limage="$lwork/output/minimal.img"
assert_eq 2147483648 "$(stat -c %s "$limage")" "size of the 2G image"
assert_contains "$(cat "$jobdir/loopless.err")" "Building the image without a loop device"
check_no_leftovers "$lwork"
boot loopless-seabios $'debian\n' -- --disk virtio --login debian --run id "$limage" &
boot loopless-ovmf $'debian\n' -- --uefi --disk virtio --login debian --run id "$limage" &
wait
for name in loopless-seabios loopless-ovmf; do
  [ "$(cat "$jobdir/$name.rc")" = 0 ] || boot_failed "$name" "$name: the loop-less image did not boot to a login"
done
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
