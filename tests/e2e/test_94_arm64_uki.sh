#!/bin/bash
# e2e-weight: 25 (longest first when scripts run side by side)
# The arm64 example with `boot: uki`: the arm64 tree's own ukify (under qemu-user)
# makes its unified kernel image, systemd-boot is EFI/BOOT/BOOTAA64.EFI, and the
# image boots under qemu-system-aarch64 with AAVMF to a login, its kernel command
# line the one built into the image. One build, one boot: under emulation each
# takes minutes.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

[ -n "${OAK_E2E_ARM64_IMAGE:-}" ] || fail "OAK_E2E_ARM64_IMAGE missing from $OAK_E2E_ENV_FILE: run scripts/e2e-up.sh"
jobdir=$(oak_workdir arm64-uki-job)
recipe="$jobdir/arm64.yml"
sed -e "s|^base-image:.*|base-image: $OAK_E2E_ARM64_IMAGE|" -e 's/^  size: 3G/  size: 3G\n  boot: uki/' \
  "$OAK_REPO/recipes/arm64.yml" > "$recipe"
grep -q '^  boot: uki' "$recipe" || fail "could not ask for boot: uki"
chown "$OAK_E2E_USER" "$recipe"
work=$(oak_workdir arm64-uki)

start=$(date +%s)
if ! oak_as_user "$OAKRUNE" build --json --work-dir "$work" "$recipe" > "$jobdir/build.json" 2> "$jobdir/build.err"; then
  tail -40 "$jobdir/build.err"
  fail "the arm64 uki recipe did not build"
fi
echo "arm64 uki build: $(( $(date +%s) - start )) s"
python3 - "$jobdir/build.json" <<'PY' || fail "the JSON does not name the arm64 boot files"
import json, sys
paths = [f["path"] for f in json.load(open(sys.argv[1]))["boot_files"]]
assert "EFI/BOOT/BOOTAA64.EFI" in paths and "EFI/systemd/systemd-bootaa64.efi" in paths, paths
assert any(p.startswith("EFI/Linux/oakrune-") and p.endswith("arm64.efi") for p in paths), paths
PY
image="$work/output/arm64.img"
pass "the arm64 uki recipe built: systemd-boot as BOOTAA64.EFI and the kernel image in EFI/Linux"

start=$(date +%s)
rc=0
printf 'debian\n' | oak_as_user "$OAKRUNE" boot --accel tcg --timeout 1500 --keep-log "$jobdir/boot.log" \
  --login debian --run 'uname -m' --run 'cat /proc/cmdline' "$image" > "$jobdir/boot.out" 2> "$jobdir/boot.err" || rc=$?
echo "arm64 uki boot: $(( $(date +%s) - start )) s"
if [ "$rc" != 0 ]; then
  cat "$jobdir/boot.out" "$jobdir/boot.err"
  echo "--- end of the serial transcript:"
  tail -c 3000 "$jobdir/boot.log" | tr -d '\r' || true
  fail "the arm64 uki image did not boot to a login"
fi
quiet_out=$(grep -v -E '^\[ *[0-9]+\.[0-9]+\] ' "$jobdir/boot.out" || true)
assert_contains "$quiet_out" $'--- uname -m (exit status 0)\naarch64'
assert_contains "$(cat "$jobdir/boot.out")" "console=ttyAMA0"
pass "the arm64 uki image boots under AAVMF to a login"

rmdir "$(oak_workdir arm64-uki)"
sudo rm -rf --one-file-system "$jobdir"
