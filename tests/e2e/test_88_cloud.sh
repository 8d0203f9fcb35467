#!/bin/bash
# e2e-weight: 13 (longest first when scripts run side by side)
# Cloud images: the cloud example recipe (cloud-init, no password, no key), its
# packages cut to systemd-sysv, udev, openssh-server and sudo (no locale or time
# zone stage), is built as qcow2, vhd and gce; the qcow2 is grown to 8G with qemu-img and booted
# under OVMF with a NoCloud seed (host name, a user with an SSH key and sudo),
# then logged into with that key over QEMU user networking: the seed's host
# name, a root file system grown to the disk, cloud-init done without errors.
# At the same time a recipe without cloud-init but with output.grow_root (which
# installs systemd-repart itself), its raw image grown from 2G to 4G, grows too
# under SeaBIOS; there fstab's mounts keep nosuid/nodev/noexec and the host name
# is the recipe's, not the build host's.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

work=$(oak_workdir cloud)
pwork=$(oak_workdir cloud-plain)
jobdir=$(oak_workdir cloud-job)
ssh_port=${OAK_E2E_CLOUD_SSH_PORT:-2240}

recipe=$(oak_recipe "$OAK_REPO/recipes/cloud.yml" "$jobdir")
grep -Eqi '^ *(password|ssh_authorized_keys):' "$recipe" && fail "the cloud example holds a password or a key"
sed -i 's/^  formats: \[qcow2\]/  formats: [qcow2, vhd, gce]/' "$recipe"
grep -q 'formats: \[qcow2, vhd, gce\]' "$recipe" || fail "could not ask for vhd and gce"
# Nothing that brings what cloud-init runs (ip): the stage must install it.
python3 - "$recipe" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
text, n = re.subn(r"packages: \[systemd-sysv,[^\]]*\]", "packages: [systemd-sysv, udev, openssh-server, sudo]", text)
assert n == 1, "no package list found"
text, n = re.subn(r"\n  - type: org\.millrace\.debian\.(locale|timezone)\n    options:\n      \w+: \S+", "", text)
assert n == 2, "no locale and time zone stages found"
open(sys.argv[1], "w").write(text)
PY
grep -q 'packages: \[systemd-sysv, udev, openssh-server, sudo\]' "$recipe" || fail "could not cut the cloud packages"
# The cloud example without its cloud-init stage, with a password login and a 2G
# root that grows: its first stages come from the stage cache.
plain=$jobdir/plain.yml
python3 - "$recipe" "$plain" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
stage = re.search(r"\n  # Installs cloud-init.*?(?=\n  - type: org\.millrace\.debian\.kernel)", text, re.S)
assert stage, "no cloud-init stage found"
plain = ("\n  - type: org.millrace.debian.users\n    options:\n      users:\n        users:\n"
         "          debian:\n            password: debian\n            shell: /bin/bash\n")
text = text[:stage.start()] + plain.rstrip("\n") + text[stage.end():]
text = re.sub(r"^output:\n.*", "output:\n  formats: [raw]\n  size: 2G\n  grow_root: true\n", text, flags=re.S | re.M)
open(sys.argv[2], "w").write(text)
PY
grep -q 'cloud_init' "$plain" && fail "the grow_root recipe still has cloud-init"
grep -q 'grow_root: true' "$plain" || fail "could not make the grow_root recipe"
grep -q 'systemd-repart' "$plain" && fail "the grow_root recipe installs systemd-repart itself"
chown "$OAK_E2E_USER" "$plain"

build() { # WORK RECIPE NAME
  local start=$SECONDS
  if ! oak_as_user "$OAKRUNE" build --work-dir "$1" "$2" > "$jobdir/$3.out" 2> "$jobdir/$3.err"; then
    tail -40 "$jobdir/$3.err"
    fail "$3 recipe did not build"
  fi
  echo "$3 build: $(( SECONDS - start )) s"
}
build "$work" "$recipe" cloud
build "$pwork" "$plain" plain
assert_contains "$(cat "$jobdir/plain.err")" "Installing packages: [systemd-repart]"
assert_contains "$(cat "$jobdir/cloud.err")" "Installing packages: [cloud-init iproute2 systemd-repart]"
out=$work/output
check_no_leftovers "$work"
sudo test ! -e "$work/rootfs/var/lib/cloud/instance" || fail "cloud-init instance state left in the tree"
assert_contains "$(sudo cat "$work/rootfs/etc/cloud/cloud.cfg.d/90-oakrune.cfg")" "datasource_list: [NoCloud, ConfigDrive, OpenStack, Ec2, GCE, Azure]"
pass "cloud recipe built: cloud-init configured, no instance state"
/usr/bin/python3 "$OAK_REPO/tests/e2e/check_sbom.py" "$out/cloud.spdx.json" ||
  fail "the cloud image's SBOM fails the SPDX schema, validator or NTIA checks"
pass "the cloud image's SBOM passes the SPDX 2.3 schema, the validator's rules and the NTIA minimum elements"

# The formats clouds take: a fixed vhd of exactly the image's size, and disk.raw
# in a sparse gzip'd GNU tar.
size=$(( 3 * 1024 * 1024 * 1024 ))
# A fixed VHD has only a footer, so qemu-img is told the format.
info=$(qemu-img info -f vpc --output=json "$out/cloud.vhd")
assert_contains "$info" '"format": "vpc"'
assert_contains "$info" "\"virtual-size\": $size,"
# A fixed VHD is the disk's bytes and a 512-byte footer.
assert_eq $(( size + 512 )) "$(stat -c %s "$out/cloud.vhd")" "vhd file size"
assert_eq conectix "$(tail -c 512 "$out/cloud.vhd" | head -c 8)" "vhd footer cookie"
listing=$(tar -tvf "$out/cloud.tar.gz")
echo "$listing"
assert_eq 1 "$(wc -l <<<"$listing")" "entries in the gce archive"
read -r _ _ tsize _ _ tname <<<"$listing"
assert_eq disk.raw "$tname" "gce archive entry"
assert_eq "$size" "$tsize" "disk.raw size"
assert_eq 'ustar  ' "$(gzip -dc "$out/cloud.tar.gz" | head -c 264 | tail -c 7)" "GNU tar magic"
assert_eq S "$(gzip -dc "$out/cloud.tar.gz" | head -c 157 | tail -c 1)" "sparse entry type"
[ "$(stat -c %s "$out/cloud.tar.gz")" -lt $(( size / 2 )) ] || fail "the gce archive is not compressed"
pass "vhd: fixed, $size bytes; gce: disk.raw ($size bytes) as a sparse entry of a gzip'd GNU tar"

# Both disks grown before their first boot, each a copy the test user owns.
disk=$jobdir/cloud.qcow2
cp --sparse=always "$out/cloud.qcow2" "$disk"
qemu-img resize -q "$disk" 8G
pdisk=$jobdir/plain.img
cp --sparse=always "$pwork/output/cloud.img" "$pdisk"
qemu-img resize -q -f raw "$pdisk" 4G
chown "$OAK_E2E_USER" "$disk" "$pdisk"

key=$jobdir/id_ed25519
ssh-keygen -q -t ed25519 -N '' -C oak-e2e -f "$key"
chmod 0600 "$key"
cat > "$jobdir/user-data" <<USERDATA
#cloud-config
users:
  - name: oak
    shell: /bin/bash
    sudo: "ALL=(ALL) NOPASSWD:ALL"
    ssh_authorized_keys:
      - $(cat "$key.pub")
USERDATA
printf 'instance-id: oak-e2e-%s\nlocal-hostname: oak-seeded\n' "$$" > "$jobdir/meta-data"
cloud-localds "$jobdir/seed.iso" "$jobdir/user-data" "$jobdir/meta-data"
cp /usr/share/OVMF/OVMF_VARS.fd "$jobdir/vars.fd"

qemu_pid=
stop_vm() { [ -z "$qemu_pid" ] || { kill "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true; }; }
trap 'stop_vm; sudo rm -rf --one-file-system "$OAK_E2E_CACHE_HOME"' EXIT
boot_start=$SECONDS
# restrict=on keeps every guest packet on the host; only the forwarded port reaches in.
# One CPU, as `oakrune boot` gives an amd64 guest: under TCG a guest of several CPUs
# can oops while its kernel patches its own text (seen: int3 in sched_clock_cpu).
qemu-system-x86_64 -accel tcg -m 1536 -smp 1 -display none -serial "file:$jobdir/cloud-boot.log" -no-reboot -snapshot \
  -drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE.fd \
  -drive "if=pflash,format=raw,file=$jobdir/vars.fd" \
  -drive "file=$disk,format=qcow2,if=virtio" -drive "file=$jobdir/seed.iso,format=raw,if=virtio,readonly=on" \
  -nic "user,model=virtio-net-pci,restrict=on,hostfwd=tcp:127.0.0.1:$ssh_port-:22" >/dev/null 2>&1 &
qemu_pid=$!

# The plain image under SeaBIOS, side by side with the cloud boot.
oak_as_user "$OAKRUNE" boot --accel tcg --timeout 600 --disk virtio --keep-log "$jobdir/plain-boot.log" \
  --login debian --run 'df -B1 --output=size /' --run 'cat /proc/partitions' \
  --run 'for m in /run /proc /sys /dev/pts; do findmnt -no TARGET,OPTIONS "$m"; done' --run 'echo "hostname=$(cat /etc/hostname)"' \
  --run 'echo "resolv.conf bytes=$(stat -c %s /etc/resolv.conf)"' "$pdisk" <<<'debian' \
  > "$jobdir/plain-boot.out" 2> "$jobdir/plain-boot.err" &
plain_boot=$!

on_guest() { # COMMAND...
  ssh -i "$key" -p "$ssh_port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    -o ConnectTimeout=20 -o LogLevel=ERROR oak@127.0.0.1 "$@"
}
deadline=$(( SECONDS + ${OAK_E2E_BOOT_TIMEOUT:-600} ))
until on_guest true 2>/dev/null; do
  if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$qemu_pid" 2>/dev/null; then
    tail -c 4000 "$jobdir/cloud-boot.log" | tr -d '\r'
    fail "no SSH login with the seed's key"
  fi
  sleep 5
done
echo "cloud boot: SSH login after $(( SECONDS - boot_start )) s"
status=$(on_guest sudo -n cloud-init status --long --wait) || { echo "$status"; fail "cloud-init status failed"; }
echo "$status"
assert_contains "$status" "status: done"
assert_contains "$status" "errors: []"
assert_contains "$status" "recoverable_errors: {}"
assert_not_contains "$status" "degraded"
assert_eq oak-seeded "$(on_guest hostname)" "host name from the seed"
assert_contains "$(on_guest getent hosts oak-seeded)" "127.0.1.1" "/etc/hosts names the seed's host"
on_guest sudo -n true || fail "the seed's sudo rule does not work"
root_bytes=$(on_guest df -B1 --output=size / | tail -1 | tr -d ' ')
echo "cloud root: $root_bytes bytes"
[ "$root_bytes" -gt $(( 7 * 1024 * 1024 * 1024 )) ] || fail "the root did not grow to the 8G disk ($root_bytes bytes)"
test -z "$(on_guest sudo -n grep -s '^[^#]' /etc/ssh/sshd_config.d/50-cloud-init.conf | grep -i 'passwordauthentication yes')" ||
  fail "password logins allowed"
pass "UEFI boot with a NoCloud seed: key login, host name oak-seeded, root grown to $root_bytes bytes, cloud-init done"
stop_vm
qemu_pid=

wait "$plain_boot" || { cat "$jobdir/plain-boot.out" "$jobdir/plain-boot.err"; tail -c 3000 "$jobdir/plain-boot.log" | tr -d '\r'; fail "the grow_root image did not boot"; }
pout=$(cat "$jobdir/plain-boot.out")
echo "$pout"
psize=$(grep -Ex ' *[0-9]{9,}' <<<"$pout" | head -1 | tr -d ' ' || true)
[ -n "$psize" ] && [ "$psize" -gt $(( 3 * 1024 * 1024 * 1024 )) ] ||
  fail "the root of the grow_root image (no cloud-init) did not grow to its 4G disk (${psize:-no size})"
pass "without cloud-init, output.grow_root grows the root to its disk under SeaBIOS ($psize bytes)"
pout=$(tr -d '\r' <<<"$pout")
for mount in '/run rw,nosuid,nodev,' '/proc rw,nosuid,nodev,noexec,' '/sys rw,nosuid,nodev,noexec,' '/dev/pts rw,nosuid,noexec,'; do
  grep -Eq "^${mount%% *} +${mount#* }" <<<"$pout" || fail "the booted image mounts ${mount%% *} without ${mount#* }"
done
grep -Eq '^/run +.*mode=755' <<<"$pout" || fail "/run is not mode=755"
assert_contains "$pout" "hostname=cloud"
[ "$(hostname)" = cloud ] || assert_not_contains "$pout" "hostname=$(hostname)"
assert_contains "$pout" "resolv.conf bytes=0"
pass "booted image: /run, /proc, /sys and /dev/pts keep nosuid (noexec, nodev where given), host name cloud, no build host name server"
