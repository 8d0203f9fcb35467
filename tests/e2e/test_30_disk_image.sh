#!/bin/bash
# e2e-weight: 2 (longest first when scripts run side by side)
# The disk image with the real tools, the tool run as the ordinary user: a recipe
# with a qemu stage builds into a GPT image whose ext4 partition holds the tree
# (owners and setuid bits intact) and the boot files naming the root by UUID, with
# GRUB in the MBR and in a BIOS boot partition and GRUB for UEFI in a FAT EFI system
# partition; the qemu stage's images are what qemu-img says they are; the SBOM beside
# the image lists what the image's dpkg database holds, and --json gives every output
# file's SHA-256. A size the
# tree does not fit fails at once with the size message.
# With sudo the root file system is filled by mkfs.ext4 -d from an overlay of the tree
# that takes the boot files (the tree stays as it was); where no overlay can be
# mounted (here: a work directory whose name has a comma, which overlayfs's options
# cannot name) through a loop device, a mount, cp -a and grub-install.
# Afterwards no mount, loop device or partition node is left: after success,
# after a failure with the loop device attached, after SIGINT during the copy, and
# after SIGINT while the overlay is mounted.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

jobdir=$(oak_workdir disk-job)
ext4_offset=$((2048 * 512))

write_recipe() { # NAME -> recipe path
  cat > "$jobdir/$1.yml" <<YAML
name: $1
base-image: $OAK_E2E_IMAGE
stages:
  - type: org.millrace.qemu
    options:
      formats: [qcow2, vmdk]
      size: 64M
      filename: vm
output:
  formats: [raw, qcow2, vmdk, vdi, vhdx]
YAML
  chown "$OAK_E2E_USER" "$jobdir/$1.yml"
  printf '%s\n' "$jobdir/$1.yml"
}

# The partition nodes of the loop devices a build's log names must be gone once
# it ends. Other scripts build side by side, so only this build's devices count;
# one that another build has attached since is that build's.
check_no_new_partition_nodes() { # LOG...
  local dev node devs left=
  devs=$(grep -ho 'Loop device: /dev/loop[0-9]*' "$@" | awk '{ print $3 }' | sort -u || true)
  [ -n "$devs" ] || fail "the build's log names no loop device: $*"
  for dev in $devs; do
    if losetup "$dev" > /dev/null 2>&1; then continue; fi
    for node in "$dev"p*; do
      if [ -e "$node" ]; then left="$left $node"; fi
    done
  done
  [ -z "$left" ] || fail "partition nodes left behind:$left"
}

# A file of the ext4 partition, read straight from the image file.
image_cat() { debugfs -R "cat $2" "$1?offset=$ext4_offset" 2>/dev/null; }
image_stat() { debugfs -R "stat $2" "$1?offset=$ext4_offset" 2>/dev/null; }

# 1. A successful build, from a login shell whose PATH lacks the system directories
# (grub-install, mkfs.ext4 and parted are in /usr/sbin).
login_path=$(oak_as_login_user printenv PATH)
case ":$login_path:" in *:/usr/sbin:*|*:/sbin:*) fail "the login shell's PATH has sbin: $login_path" ;; esac
work=$(oak_workdir disk-build)
recipe=$(write_recipe disk-e2e)
oak_as_login_user "$OAKRUNE" build --json --work-dir "$work" "$recipe" > "$jobdir/build.out" 2> "$jobdir/build.err" ||
  { tail -40 "$jobdir/build.err"; fail "the disk image build failed"; }
err=$(cat "$jobdir/build.err")
img=$work/output/disk-e2e.img
assert_file "$img"
assert_eq 5368709120 "$(stat -c %s "$img")" "image size"
case "$err" in *"falling back to placeholder"*) fail "the bootable image failed: $(grep -m1 placeholder "$jobdir/build.err")" ;; esac
assert_contains "$err" "GRUB installed successfully"
assert_contains "$err" "Tree overlay mounted at $work/mount"
assert_contains "$err" "Bootable disk image created successfully"
assert_not_contains "$err" "Loop device:"
check_no_leftovers "$work"
[ ! -e "$work/overlay" ] || fail "the overlay's layer was left: $work/overlay"
# The boot files went into the overlay's layer, not into the tree.
[ ! -e "$work/rootfs/boot/grub/grub.cfg" ] || fail "the tree got the image's grub.cfg"
if grep -q "fstab for oakrune" "$work/rootfs/etc/fstab" 2> /dev/null; then fail "the tree got the image's fstab"; fi
pass "a recipe builds into a 5 GiB image from a login shell's PATH, through an overlay that leaves the tree as it was"

for fmt in qcow2 vmdk; do
  info=$(qemu-img info --output=json "$work/output/vm.$fmt")
  assert_contains "$info" "\"format\": \"$fmt\""
  assert_contains "$info" "\"virtual-size\": 67108864"
done
pass "the qemu stage made a 64 MiB qcow2 and vmdk image"

for fmt in qcow2 vmdk vdi vhdx; do
  out=$work/output/disk-e2e.$fmt
  info=$(qemu-img info --output=json "$out")
  assert_contains "$info" "\"format\": \"$fmt\""
  assert_contains "$info" "\"virtual-size\": 5368709120"
  qemu-img check "$out" > "$jobdir/check-$fmt.txt" 2>&1 || { cat "$jobdir/check-$fmt.txt"; fail "qemu-img check of the $fmt image"; }
  qemu-img compare -q -f raw "$img" "$out" || fail "the $fmt image differs from the raw image"
done
assert_contains "$(qemu-img info "$work/output/disk-e2e.vmdk")" "create type: streamOptimized"
pass "qcow2, vmdk (streamOptimized), vdi and vhdx made from the raw image: qemu-img check clean, contents identical"

table=$(parted -m "$img" unit s print 2>/dev/null)
assert_contains "$table" ":gpt:"
assert_contains "$table" $'\n1:2048s:'
assert_contains "$(grep '^1:' <<< "$table")" ":ext4:primary:"
assert_contains "$(grep '^2:' <<< "$table")" "2:34s:2047s:2014s::bios:bios_grub;"
assert_contains "$(grep '^3:' <<< "$table")" "3:9959424s:10483711s:524288s:fat32:ESP:boot, esp;"
pass "GPT with the ext4 partition 1 from 2048s, the BIOS boot partition 2 at 34s-2047s, the ESP 3 at the end"

esp_offset=$((9959424 * 512))
root_uuid=$(blkid -p -O "$ext4_offset" -s UUID -o value "$img")
esp_uuid=$(blkid -p -O "$esp_offset" -s UUID -o value "$img")
[ -n "$root_uuid" ] && [ -n "$esp_uuid" ] || fail "no file system UUIDs: [$root_uuid] [$esp_uuid]"
esp_files=$(mdir -b -i "$img@@$esp_offset" ::/EFI/BOOT)
assert_contains "$esp_files" "::/EFI/BOOT/BOOTX64.EFI"
assert_contains "$esp_files" "::/EFI/BOOT/grub.cfg"
mtype -i "$img@@$esp_offset" ::/EFI/BOOT/grub.cfg > "$jobdir/efi-grub.cfg"
assert_contains "$(cat "$jobdir/efi-grub.cfg")" "search --no-floppy --fs-uuid --set=root $root_uuid"
pass "the ESP is FAT with BOOTX64.EFI and a grub.cfg that finds the root by UUID"

fstab=$(image_cat "$img" /etc/fstab)
assert_eq "$(printf '# /etc/fstab for oakrune\nUUID=%s\t/\text4\trw,errors=remount-ro\t0\t1\nUUID=%s\t/boot/efi\tvfat\tumask=0077,nofail\t0\t2\nproc\t/proc\tproc\tnosuid,nodev,noexec\t0\t0\nsysfs\t/sys\tsysfs\tnosuid,nodev,noexec\t0\t0\ndevpts\t/dev/pts\tdevpts\tgid=5,mode=620,nosuid,noexec\t0\t0\ntmpfs\t/run\ttmpfs\tnosuid,nodev,mode=755\t0\t0' "$root_uuid" "$esp_uuid")" "$fstab" "fstab"
assert_eq "root=UUID=$root_uuid rw console=ttyS0 init=/bin/sh" "$(image_cat "$img" /boot/cmdline.txt)" "cmdline.txt"
assert_contains "$(image_stat "$img" /etc/init.d/rcS)" "Mode:  0755"
assert_contains "$(image_cat "$img" /etc/init.d/rcS)" 'echo "oakrune started successfully"'
assert_contains "$(image_cat "$img" /etc/inittab)" "si::sysinit:/etc/init.d/rcS"
grubcfg=$(image_cat "$img" /boot/grub/grub.cfg)
assert_contains "$grubcfg" $'menuentry "Oakrune" {\n\tsearch --no-floppy --fs-uuid --set=root '"$root_uuid"
# The base image has no kernel: the fixed names stand in.
assert_contains "$grubcfg" "linux /boot/vmlinuz-6.12.41+deb13-amd64 root=UUID=$root_uuid rw console=ttyS0"
image_stat "$img" /boot/grub/i386-pc/normal.mod | grep -q "Type: regular" || fail "GRUB modules missing in /boot/grub"
pass "the boot files and GRUB's configuration and modules are in the ext4 partition"

su_stat=$(image_stat "$img" /usr/bin/su)
assert_contains "$su_stat" "Mode:  04755"
assert_contains "$su_stat" "User:     0   Group:     0"
assert_contains "$(image_stat "$img" /etc/shadow)" "Group:    42"
top=$(image_stat "$img" /)
assert_contains "$top" "User:     0   Group:     0"
pass "the copy keeps owners and setuid bits (no recursive chown)"

# The SBOM: one package per installed package of the image's own dpkg database.
sbom=$work/output/disk-e2e.spdx.json
assert_file "$sbom"
mkdir -p "$jobdir/dpkg"
image_cat "$img" /var/lib/dpkg/status > "$jobdir/dpkg/status"
dpkg-query --admindir="$jobdir/dpkg" -W -f='${db:Status-Status} ${Package} ${Version} ${Architecture}\n' |
  awk '$1 == "installed" { print $2, $3, $4 }' | sort > "$jobdir/dpkg-packages.txt"
[ "$(wc -l < "$jobdir/dpkg-packages.txt")" -gt 50 ] || fail "too few packages in the image's dpkg database"
python3 - "$sbom" "$jobdir/build.out" "$jobdir/dpkg-packages.txt" "$OAK_E2E_IMAGE" <<'PY' || fail "the SBOM or the JSON digests are wrong"
import hashlib, json, sys
from urllib.parse import unquote
sbom_path, result_path, want_path, base = sys.argv[1:]
doc = json.load(open(sbom_path))
def check(ok, what):
    if not ok:
        sys.exit(f"SBOM: {what}")
check(doc["spdxVersion"] == "SPDX-2.3" and doc["dataLicense"] == "CC0-1.0" and doc["SPDXID"] == "SPDXRef-DOCUMENT", "header")
check(doc["creationInfo"]["creators"][0].startswith("Tool: oakrune-") and doc["creationInfo"]["created"].endswith("Z"), "creationInfo")
result = json.load(open(result_path))
digests = {i["path"]: i.get("sha256") for i in result["images"]}
check(sbom_path in digests, "the SBOM is not listed in images")
for path in (result["image_path"], sbom_path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    check(digests.get(path) == h.hexdigest(), f"sha256 of {path}")
check(all(i.get("sha256") for i in result["images"]), "an output file without sha256")
check(doc["documentNamespace"].endswith(digests[result["image_path"]]), "namespace is not from the image digest")
by_id = {p["SPDXID"]: p for p in doc["packages"]}
rels = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"]) for r in doc["relationships"]}
check(("SPDXRef-DOCUMENT", "DESCRIBES", "SPDXRef-Image") in rels, "DESCRIBES")
check(by_id["SPDXRef-BaseImage"]["name"] == base and by_id["SPDXRef-BaseImage"]["versionInfo"].startswith("sha256:"), "base image")
got = []
for p in doc["packages"]:
    if not p["SPDXID"].startswith("SPDXRef-Package-deb-"):
        continue
    check(("SPDXRef-Image", "CONTAINS", p["SPDXID"]) in rels, f"CONTAINS {p['name']}")
    check(p["licenseDeclared"] and p["supplier"], f"license or supplier of {p['name']}")
    purl = p["externalRefs"][0]["referenceLocator"]
    name, rest = purl[len("pkg:deb/debian/"):].split("@", 1)
    version, arch = rest.split("?arch=")
    check(unquote(name) == p["name"] and unquote(version) == p["versionInfo"], f"purl {purl}")
    got.append(f"{p['name']} {p['versionInfo']} {unquote(arch)}")
want = open(want_path).read().split("\n")[:-1]
check(sorted(got) == sorted(want), f"packages differ from dpkg-query: {sorted(set(got) ^ set(want))[:5]}")
check(any(p["licenseDeclared"] != "NOASSERTION" for p in doc["packages"]), "no license found at all")
PY
pass "the SBOM lists exactly the installed packages of the image, and --json gives each file's sha256"

head -c 512 "$img" | grep -aq GRUB || fail "no GRUB boot code in the first sector"
[ -n "$(dd if="$img" bs=512 skip=34 count=1 status=none | tr -d '\0')" ] || fail "BIOS boot partition is empty"
pass "GRUB's boot code is in the MBR and its core image in the BIOS boot partition"

# 2. A failure with the loop device attached and partitioned: the mount point's
# place is taken by a file (so no overlay is mounted there either). The build fails
# and leaves no image; with --allow-placeholder it writes the placeholder instead.
work=$(oak_workdir disk-fail)
# An earlier build's lock file marks the directory as a work directory.
touch "$work/mount" "$work/.lock"
chown "$OAK_E2E_USER" "$work/mount" "$work/.lock"
rc=0
oak_as_user "$OAKRUNE" build --work-dir "$work" "$recipe" > "$jobdir/fail.out" 2> "$jobdir/fail.err" || rc=$?
assert_eq 1 "$rc" "exit status of a build whose disk image failed"
err=$(cat "$jobdir/fail.err")
assert_contains "$err" "Error: build failed: failed to create final image: failed to create mount point: "
assert_contains "$err" "Cleaning up loop device: /dev/loop"
[ ! -e "$work/output/disk-e2e.img" ] || fail "a failed disk image left a file at the image path"
check_no_leftovers "$work"
check_no_new_partition_nodes "$jobdir/fail.err"
oak_as_user "$OAKRUNE" build --allow-placeholder --work-dir "$work" "$recipe" > "$jobdir/fail.out" 2> "$jobdir/fail.err" ||
  { tail -20 "$jobdir/fail.err"; fail "--allow-placeholder did not keep the build successful"; }
assert_contains "$(cat "$jobdir/fail.err")" "falling back to placeholder"
assert_eq "$(printf 'oakrune image: disk-e2e\nbase-image: %s\nstages: 1\nNote: Bootable image creation failed' "$OAK_E2E_IMAGE")" \
  "$(cat "$work/output/disk-e2e.img")" "placeholder"
check_no_leftovers "$work"
check_no_new_partition_nodes "$jobdir/fail.err"
pass "a failure after the attach fails the build, releases the loop device and its partition nodes; the placeholder only on request"

# 3. SIGINT while the tree is being copied (the loop path): unmount, release, exit status 1.
work=$(oak_workdir disk-int,loop)
oak_build_until_mounted "$work" "$recipe" "$jobdir/int.out" "$jobdir/int.err"
kill -INT "$OAK_BUILD_PID"
rc=0
wait "$OAK_RUNNER" || rc=$?
assert_eq 1 "$rc" "exit status after SIGINT"
err=$(cat "$jobdir/int.err")
assert_contains "$err" "Error: build interrupted by SIGINT"
assert_contains "$err" "Unmounting $work/mount"
assert_contains "$err" "Cleaning up loop device: /dev/loop"
[ ! -e "$work/output/disk-e2e.img" ] || fail "an interrupted build left a file at the image path"
[ ! -e "$work/.held" ] || fail "an interrupted build left its journal: $(cat "$work/.held")"
check_no_leftovers "$work"
check_no_new_partition_nodes "$jobdir/int.err"
assert_contains "$err" "Could not mount an overlay of the tree (an overlay cannot name $work/rootfs"
pass "SIGINT during the copy unmounts, releases the loop device, removes the image and ends with status 1"

# 3b. SIGINT while the overlay is mounted: unmounted, its layer removed, exit status 1.
work=$(oak_workdir disk-int-overlay)
oak_build_until_mounted "$work" "$recipe" "$jobdir/into.out" "$jobdir/into.err"
kill -INT "$OAK_BUILD_PID"
rc=0
wait "$OAK_RUNNER" || rc=$?
assert_eq 1 "$rc" "exit status after SIGINT"
err=$(cat "$jobdir/into.err")
assert_contains "$err" "Error: build interrupted by SIGINT"
assert_contains "$err" "Tree overlay mounted at $work/mount"
assert_contains "$err" "Unmounting $work/mount"
[ ! -e "$work/output/disk-e2e.img" ] || fail "an interrupted build left a file at the image path"
[ ! -e "$work/overlay" ] || fail "an interrupted build left the overlay's layer"
check_no_leftovers "$work"
pass "SIGINT while the overlay is mounted unmounts it, removes its layer and the image and ends with status 1"

# 4. A size the tree does not fit: the build fails before any image is made.
work=$(oak_workdir disk-small)
sed "s/^  formats: \\[raw, .*/  formats: [raw]\\n  size: 200M/" "$recipe" > "$jobdir/small.yml"
chown "$OAK_E2E_USER" "$jobdir/small.yml"
rc=0
oak_as_user "$OAKRUNE" build --work-dir "$work" "$jobdir/small.yml" > "$jobdir/small.out" 2> "$jobdir/small.err" || rc=$?
assert_eq 1 "$rc" "exit status of a build whose tree does not fit"
grep -Eq 'image size 200M is too small for the tree \([0-9.]+ GiB used\); use at least [0-9]+M' "$jobdir/small.err" ||
  fail "no size message: $(tail -3 "$jobdir/small.err")"
[ ! -e "$work/output/disk-e2e.img" ] || fail "an image was made although the tree does not fit"
check_no_leftovers "$work"
pass "size 200M fails at once with the size message"

# The images hold a few hundred megabytes each: nothing to keep after a pass.
for name in disk-build disk-fail disk-int disk-small; do
  dir=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}$name
  oak_release_leftovers "$dir"
  sudo rm -rf --one-file-system "$dir"
done
