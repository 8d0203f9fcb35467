#!/bin/bash
# e2e-weight: 30 (longest first when scripts run side by side)
# arm64 from this amd64 host: without a registered interpreter the build stops
# before pulling and says how to set one up; a recipe for arm64 on an amd64 base
# is refused; the arm64 example builds (the image's programs under qemu-user),
# its ESP holds BOOTAA64.EFI, and it boots under qemu-system-aarch64 with AAVMF
# to a login where uname -m prints aarch64. An amd64 build of the same stages
# afterwards, with the same stage cache, takes nothing from the arm64 one. The same
# recipe with `boot: uki` restores its stages from the arm64 build's cache, makes
# systemd-boot and a kernel image with the tree's ukify, and boots under AAVMF.
# One arm64 build serves every arm64 check: under emulation it takes minutes.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

[ -n "${OAK_E2E_ARM64_IMAGE:-}" ] || fail "OAK_E2E_ARM64_IMAGE missing from $OAK_E2E_ENV_FILE: run scripts/e2e-up.sh"
jobdir=$(oak_workdir arm64-job)
recipe="$jobdir/arm64.yml"
sed "s|^base-image:.*|base-image: $OAK_E2E_ARM64_IMAGE|" "$OAK_REPO/recipes/arm64.yml" > "$recipe"
# The same stages for amd64: no architecture key, the amd64 base.
sed -e '/^architecture:/d' -e "s|^base-image:.*|base-image: $OAK_E2E_IMAGE|" -e 's/^name: arm64/name: amd64/' \
  "$OAK_REPO/recipes/arm64.yml" > "$jobdir/amd64.yml"
# arm64 stages on an amd64 base image.
sed "s|^base-image:.*|base-image: $OAK_E2E_IMAGE|" "$OAK_REPO/recipes/arm64.yml" > "$jobdir/mismatch.yml"
chown "$OAK_E2E_USER" "$jobdir"/*.yml

# 1. No interpreter: stopped before the pull, with the way to set it up.
mkdir -p "$jobdir/no-binfmt"
nwork=$(oak_workdir arm64-nobinfmt)
rc=0
oak_as_user env OAKRUNE_BINFMT_MISC="$jobdir/no-binfmt" "$OAKRUNE" build --work-dir "$nwork" "$recipe" \
  > "$jobdir/nobinfmt.out" 2> "$jobdir/nobinfmt.err" || rc=$?
assert_eq 1 "$rc" "exit status without binfmt_misc"
err=$(cat "$jobdir/nobinfmt.err")
for part in "cannot run arm64 programs on this x86_64 host: binfmt_misc is not mounted on $jobdir/no-binfmt" \
    "install the package qemu-user-static" "mount -t binfmt_misc binfmt_misc" "/usr/lib/binfmt.d/qemu-aarch64.conf" \
    "update-binfmts --enable qemu-aarch64"; do
  assert_contains "$err" "$part"
done
assert_not_contains "$err" "Pulling image"
pass "without a registered arm64 interpreter the build stops before pulling and says how to set it up"

# 2. The image's architecture must be the recipe's.
mwork=$(oak_workdir arm64-mismatch)
rc=0
oak_as_user "$OAKRUNE" build --work-dir "$mwork" "$jobdir/mismatch.yml" > "$jobdir/mismatch.out" 2> "$jobdir/mismatch.err" || rc=$?
assert_eq 1 "$rc" "exit status for an amd64 base in an arm64 recipe"
assert_contains "$(cat "$jobdir/mismatch.err")" "base image $OAK_E2E_IMAGE is for amd64, but the recipe builds for arm64"
sudo rm -rf --one-file-system "$mwork" "$nwork"
pass "an amd64 base image is refused for an arm64 recipe, naming both"

# 3. The arm64 example.
work=$(oak_workdir arm64-build)
start=$(date +%s)
if ! oak_as_user "$OAKRUNE" build --json --work-dir "$work" "$recipe" > "$jobdir/build.json" 2> "$jobdir/build.err"; then
  tail -40 "$jobdir/build.err"
  fail "the arm64 example did not build"
fi
echo "arm64 build: $(( $(date +%s) - start )) s"
python3 - "$jobdir/build.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["success"] is True and doc["architecture"] == "arm64", doc
for stage in doc["stage_timings"]:
    print(f"  {stage['type']}: {stage['seconds']:.0f} s")
PY
image="$work/output/arm64.img"
assert_file "$image"
head -c 64 "$image" | grep -q 'oakrune image:' && fail "the arm64 build fell back to the placeholder"
check_no_leftovers "$work"
# The tree's GRUB comes with the kernel, so one initramfs is made, after both.
log=$(cat "$jobdir/build.err")
assert_contains "$log" "Installing packages: [linux-image-arm64 grub-efi-arm64-bin]"
assert_eq 1 "$(grep -c 'update-initramfs: Generating /boot/initrd.img-' <<<"$log" || true)" "initramfs generations"
pass "the arm64 example builds into a disk image, its kernel and GRUB in one install with one initramfs"

table=$(parted -m "$image" unit s print 2>/dev/null)
assert_contains "$table" ":gpt:"
assert_contains "$(grep '^1:' <<< "$table")" ":ext4:primary:"
assert_contains "$(grep '^2:' <<< "$table")" ":fat32:ESP:boot, esp;"
[ "$(grep -c '^[0-9]:' <<< "$table")" = 2 ] || fail "an arm64 image has the root and the ESP only: $table"
esp_first=$(grep '^2:' <<< "$table" | cut -d: -f2 | tr -d s)
esp_files=$(mdir -b -i "$image@@$((esp_first * 512))" ::/EFI/BOOT)
assert_contains "$esp_files" "::/EFI/BOOT/BOOTAA64.EFI"
assert_not_contains "$esp_files" "BOOTX64.EFI"
mcopy -n -i "$image@@$((esp_first * 512))" ::/EFI/BOOT/BOOTAA64.EFI "$jobdir/BOOTAA64.EFI"
# A PE image for arm64: machine 0xaa64 (little-endian) after the "PE\0\0" signature.
pe=$(od -An -tu4 -j 60 -N 4 "$jobdir/BOOTAA64.EFI" | tr -d ' ')
assert_eq "64aa" "$(od -An -tx1 -j $((pe + 4)) -N 2 "$jobdir/BOOTAA64.EFI" | tr -d ' \n')" "PE machine of BOOTAA64.EFI"
pass "GPT with root and ESP only; the ESP holds GRUB for arm64 as EFI/BOOT/BOOTAA64.EFI"

# 4. The same stages for amd64, with the same stage cache, while the arm64 image boots.
# The same recipe with `boot: uki`: its stages come from the stage cache the build
# above filled, so only the image step (the tree's ukify under qemu-user) runs again,
# beside the boot below.
sed -e 's/^  size: 3G/  size: 3G\n  boot: uki/' "$recipe" > "$jobdir/arm64-uki.yml"
grep -q '^  boot: uki' "$jobdir/arm64-uki.yml" || fail "could not ask for boot: uki"
chown "$OAK_E2E_USER" "$jobdir/arm64-uki.yml"
uwork=$(oak_workdir arm64-uki)
oak_as_user "$OAKRUNE" build --json --work-dir "$uwork" "$jobdir/arm64-uki.yml" > "$jobdir/uki.json" 2> "$jobdir/uki.err" &
uki_build=$!

awork=$(oak_workdir arm64-amd64)
oak_as_user "$OAKRUNE" build --json --work-dir "$awork" "$jobdir/amd64.yml" > "$jobdir/amd64.json" 2> "$jobdir/amd64.err" &
amd64_build=$!

grub_start=$(date +%s)
# No --arch: the boot command reads it from BOOTAA64.EFI in the image's ESP. The GRUB
# image boots while the uki image is made and booted beside it.
(
  status=0
  printf 'debian\n' | oak_as_user "$OAKRUNE" boot --accel tcg --timeout 1500 --keep-log "$jobdir/boot.log" \
    --login debian --run 'uname -m' --run 'cat /proc/cmdline' --run 'systemctl is-system-running || true' \
    "$image" > "$jobdir/boot.out" 2> "$jobdir/boot.err" || status=$?
  echo "$status" > "$jobdir/boot.rc"
) &
grub_boot=$!

start=$(date +%s)
wait "$uki_build" || { tail -40 "$jobdir/uki.err"; fail "the arm64 uki recipe did not build"; }
echo "arm64 uki build (waited for beside the GRUB boot): $(( $(date +%s) - start )) s"
python3 - "$jobdir/uki.json" <<'PY' || fail "the JSON does not name the arm64 boot files"
import json, sys
doc = json.load(open(sys.argv[1]))
paths = [f["path"] for f in doc["boot_files"]]
assert "EFI/BOOT/BOOTAA64.EFI" in paths and "EFI/systemd/systemd-bootaa64.efi" in paths, paths
assert any(p.startswith("EFI/Linux/oakrune-") and p.endswith("arm64.efi") for p in paths), paths
print("  stages restored:", sum(1 for s in doc["stage_timings"] if s["cached"]), "of", len(doc["stage_timings"]))
PY
pass "the arm64 uki recipe built: systemd-boot as BOOTAA64.EFI and the kernel image in EFI/Linux"

start=$(date +%s)
rc=0
printf 'debian\n' | oak_as_user "$OAKRUNE" boot --accel tcg --timeout 1500 --keep-log "$jobdir/uki-boot.log" \
  --login debian --run 'uname -m' --run 'cat /proc/cmdline' "$uwork/output/arm64.img" \
  > "$jobdir/uki-boot.out" 2> "$jobdir/uki-boot.err" || rc=$?
echo "arm64 uki boot: $(( $(date +%s) - start )) s"
if [ "$rc" != 0 ]; then
  cat "$jobdir/uki-boot.out" "$jobdir/uki-boot.err"
  echo "--- end of the serial transcript:"
  tail -c 3000 "$jobdir/uki-boot.log" | tr -d '\r' || true
  fail "the arm64 uki image did not boot to a login"
fi
quiet_out=$(grep -v -E '^\[ *[0-9]+\.[0-9]+\] ' "$jobdir/uki-boot.out" || true)
assert_contains "$quiet_out" $'--- uname -m (exit status 0)\naarch64'
assert_contains "$(cat "$jobdir/uki-boot.out")" "console=ttyAMA0"
pass "the arm64 uki image boots under AAVMF to a login"

wait "$grub_boot" || true
rc=$(cat "$jobdir/boot.rc")
echo "arm64 boot: $(( $(date +%s) - grub_start )) s"
cat "$jobdir/boot.out" "$jobdir/boot.err"
if [ "$rc" != 0 ]; then
  echo "--- end of the serial transcript:"
  tail -c 3000 "$jobdir/boot.log" | tr -d '\r' || true
  fail "the arm64 image did not boot to a login"
fi
out=$(cat "$jobdir/boot.out")
# The guest kernel may print on the same serial line between a command and its output.
quiet_out=$(grep -v -E '^\[ *[0-9]+\.[0-9]+\] ' "$jobdir/boot.out" || true)
assert_contains "$out" "(arm64, raw, UEFI, virtio disk"
assert_contains "$out" "login prompt"
assert_contains "$quiet_out" $'--- uname -m (exit status 0)\naarch64'
assert_contains "$out" "console=ttyAMA0"
assert_contains "$out" "root=UUID="
case "$quiet_out" in
  *$'(exit status 0)\nrunning'*|*$'(exit status 0)\ndegraded'*|*$'(exit status 0)\nstarting'*) ;;
  *) fail "systemctl is-system-running gave no state" ;;
esac
pass "the arm64 image, its architecture read from its ESP, boots under qemu-system-aarch64 with AAVMF to a login, and uname -m prints aarch64"


wait "$amd64_build" || { tail -40 "$jobdir/amd64.err"; fail "the amd64 build of the same stages failed"; }
python3 - "$jobdir/amd64.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["success"] is True and "architecture" not in doc, doc
cached = [s["type"] for s in doc["stage_timings"] if s["cached"]]
assert not cached, f"stages taken from the arm64 build's cache: {cached}"
PY
aimage="$awork/output/amd64.img"
atable=$(parted -m "$aimage" unit s print 2>/dev/null)
assert_contains "$(grep '^2:' <<< "$atable")" "2:34s:2047s:2014s::bios:bios_grub;"
aesp=$(grep '^3:' <<< "$atable" | cut -d: -f2 | tr -d s)
assert_contains "$(mdir -b -i "$aimage@@$((aesp * 512))" ::/EFI/BOOT)" "::/EFI/BOOT/BOOTX64.EFI"
grubcfg=$(debugfs -R "cat /boot/grub/grub.cfg" "$aimage?offset=$((2048 * 512))" 2>/dev/null)
assert_contains "$grubcfg" "console=ttyS0"
assert_contains "$grubcfg" "-amd64"
# The tree's programs are x86-64 (ELF machine 62).
assert_eq 62 "$(debugfs -R "cat /usr/bin/bash" "$aimage?offset=$((2048 * 512))" 2>/dev/null | od -An -tu2 -j 18 -N 2 | tr -d ' ')" \
  "ELF machine of the amd64 image's bash"
check_no_leftovers "$awork"
pass "an amd64 build of the same stages afterwards runs every stage and makes the hybrid amd64 image"

oak_release_leftovers "$awork"
sudo rm -rf --one-file-system "$awork" "$work" "$uwork" "$jobdir"
