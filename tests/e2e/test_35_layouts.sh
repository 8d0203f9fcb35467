#!/bin/bash
# e2e-weight: 7 (longest first when scripts run side by side)
# A partition layout (recipes/server.yml: BIOS boot, ESP, ext4 root, btrfs /home,
# swap, xfs /var that grows): built under one SOURCE_DATE_EPOCH with sudo and in a
# user namespace side by side, in different work directories, to byte-identical raw
# and qcow2 images; the table is the one asked for and every file system checks
# clean; the sudo build boots under SeaBIOS and the user namespace's, resized to
# twice its size, under OVMF: both mount each partition where the recipe says, use
# the swap and keep the owners of the files below /var and /home, and /var has grown.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

jobdir=$(oak_workdir layouts-job)
recipe=$(oak_recipe "$OAK_REPO/recipes/server.yml" "$jobdir")
table=$(cd "$OAK_REPO" && "$OAKRUNE" validate --layout recipes/server.yml)
for row in "bios         21686148-6449-6e6f-744e-656564454649" "esp          c12a7328-f81f-11d2-ba4b-00a0c93ec93b" \
  "root         4f68bce3-e8cd-4db1-96e7-fbcaf984b709    2048M ext4   /" \
  "home         933ac7e1-2eb4-4f13-b844-0e14e2aef915     512M btrfs  /home" \
  "swap         0657fd6d-a4ab-43c4-84e5-0933c84b4f4f     256M swap" \
  "var          4d21b016-b534-45c2-a9fb-5c16e091fd2d   1024M+ xfs    /var"; do
  assert_contains "$table" "$row" "validate --layout"
done
pass "validate --layout prints the planned table"

epoch=1700000000
build() { # NAME MODE
  oak_as_user bash -c "cd '$jobdir' && SOURCE_DATE_EPOCH=$epoch '$OAKRUNE' build --json --privilege $2 --work-dir '$(oak_workdir "layouts-$1")' '$recipe'" \
    > "$jobdir/$1.json" 2> "$jobdir/$1.err"
}
start=$SECONDS
build sudo sudo & first=$!
sleep 2
build userns userns & second=$!
wait "$first" || { tail -30 "$jobdir/sudo.err"; fail "the sudo build failed"; }
wait "$second" || { tail -30 "$jobdir/userns.err"; fail "the user namespace build failed"; }
echo "two builds side by side: $(( SECONDS - start )) s"
out() { printf '%s/output/server.%s' "${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}layouts-$1" "$2"; }
# mkfs.btrfs draws ids that no option fixes: every byte outside the btrfs /home
# partition is the same, and each qcow2 holds its raw image's bytes.
python3 - "$(out sudo img)" "$(out userns img)" <<'PY' || fail "the sudo and user namespace builds differ outside /home"
import json, subprocess, sys
a, b = sys.argv[1:]
parts = json.loads(subprocess.run(["sfdisk", "--json", a], check=True, capture_output=True, text=True).stdout)
home = next(p for p in parts["partitiontable"]["partitions"] if p["name"] == "home")
skip = (home["start"] * 512, (home["start"] + home["size"]) * 512)
with open(a, "rb") as fa, open(b, "rb") as fb:
    at = 0
    while True:
        x, y = fa.read(1 << 20), fb.read(1 << 20)
        if not x and not y:
            break
        if x != y and not (skip[0] <= at and at + len(x) <= skip[1]):
            sys.exit(f"differ in the MiB at {at}")
        at += len(x)
PY
for mode in sudo userns; do
  qemu-img compare -q -f raw -F qcow2 "$(out "$mode" img)" "$(out "$mode" qcow2)" || fail "the $mode qcow2 differs from its raw image"
  check_no_leftovers "${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}layouts-$mode"
done
assert_contains "$(cat "$jobdir/sudo.err")" "btrfs is not reproducible" "the build's warning"
pass "sudo and user namespace builds are byte-identical but for the btrfs partition, which the build warns of"

image=$(out sudo img)
python3 - "$image" "$jobdir/sudo.json" <<'PY' || fail "the partition table or the JSON's partitions"
import json, subprocess, sys
table = json.loads(subprocess.run(["sfdisk", "--json", sys.argv[1]], check=True, capture_output=True, text=True).stdout)
parts = table["partitiontable"]["partitions"]
want = [("21686148-6449-6E6F-744E-656564454649", "bios", 2014),
        ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "ESP", 256 * 2048),
        ("4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "root", 2048 * 2048),
        ("933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "home", 512 * 2048),
        ("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "swap", 256 * 2048),
        ("4D21B016-B534-45C2-A9FB-5C16E091FD2D", "var", 1024 * 2048)]
got = [(p["type"].upper(), p["name"], p["size"]) for p in parts]
assert got == want, got
doc = json.load(open(sys.argv[2]))
listed = [(p["type"], p["fs"]) for p in doc["partitions"]]
assert listed == [("bios", "none"), ("esp", "vfat"), ("root", "ext4"), ("home", "btrfs"), ("swap", "swap"),
                  ("var", "xfs")], listed
assert all(p["uuid"] for p in doc["partitions"][1:]), doc["partitions"]
PY
# Each file system, copied out of the image, checks clean.
start_of() { sfdisk --json "$image" | python3 -c "import json,sys; p=json.load(sys.stdin)['partitiontable']['partitions'][$1-1]; print(p['start'], p['size'])"; }
extract() { # NUMBER FILE
  read -r s n < <(start_of "$1")
  dd if="$image" of="$2" bs=512 skip="$s" count="$n" conv=sparse status=none
}
extract 2 "$jobdir/esp.fs" && fsck.vfat -n "$jobdir/esp.fs" > "$jobdir/fsck.txt" 2>&1 || { cat "$jobdir/fsck.txt"; fail "fsck of the ESP"; }
extract 3 "$jobdir/root.fs" && e2fsck -fn "$jobdir/root.fs" > "$jobdir/fsck.txt" 2>&1 || { cat "$jobdir/fsck.txt"; fail "fsck of the root"; }
extract 4 "$jobdir/home.fs" && btrfs check "$jobdir/home.fs" > "$jobdir/fsck.txt" 2>&1 || { cat "$jobdir/fsck.txt"; fail "btrfs check of /home"; }
extract 6 "$jobdir/var.fs" && xfs_repair -n -f "$jobdir/var.fs" > "$jobdir/fsck.txt" 2>&1 || { cat "$jobdir/fsck.txt"; fail "xfs_repair of /var"; }
extract 5 "$jobdir/swap.fs" && assert_contains "$(blkid "$jobdir/swap.fs")" 'TYPE="swap"' "the swap partition"
for dir in /var /home; do
  assert_eq ". .. " "$(debugfs -R "ls -p $dir" "$jobdir/root.fs" 2>/dev/null | awk -F/ 'NF > 5 { print $6 }' | sort | tr '\n' ' ')" \
    "the root's $dir is an empty mount point"
done
rm -f "$jobdir"/*.fs
pass "the table has the types, sizes and labels asked for, and every file system checks clean"

# Both boots at once: the sudo build's raw image under SeaBIOS, the user namespace
# build's qcow2, resized to twice its size, under OVMF.
big=$jobdir/big.qcow2
cp "$(out userns qcow2)" "$big"
raw_bytes=$(stat -c %s "$image")
qemu-img resize -q "$big" $(( raw_bytes * 2 ))
chown "$OAK_E2E_USER" "$big"
checks=(--run 'findmnt -rno TARGET,FSTYPE,SOURCE' --run 'cat /proc/swaps'
  --run 'stat -c "%u:%g %a %n" /var/mail; cd ~/.ssh && stat -c "%u:%g %a %n" authorized_keys'
  --run 'df -B1M --output=size /var | tail -1')
boot() { # NAME ARGS...
  local name=$1
  shift
  printf 'admin\n' | oak_as_user "$OAKRUNE" boot --accel tcg --timeout 600 --keep-log "$jobdir/$name.log" --disk virtio \
    --login admin "${checks[@]}" "$@" > "$jobdir/$name.out" 2> "$jobdir/$name.err"
}
boot seabios "$image" & bios=$!
boot ovmf --uefi "$big" & uefi=$!
wait "$bios" || { tail -20 "$jobdir/seabios.err"; tail -40 "$jobdir/seabios.log"; fail "the layout did not boot under SeaBIOS"; }
wait "$uefi" || { tail -20 "$jobdir/ovmf.err"; tail -40 "$jobdir/ovmf.log"; fail "the resized layout did not boot under OVMF"; }
for name in seabios ovmf; do
  o=$(cat "$jobdir/$name.out")
  assert_contains "$o" "/ ext4 /dev/vda3" "$name: the root"
  assert_contains "$o" "/var xfs /dev/vda6" "$name: /var"
  assert_contains "$o" "/home btrfs /dev/vda4" "$name: /home"
  assert_contains "$(grep '^/dev/vda5 ' <<<"$o")" "partition" "$name: the swap"
  # The boot masks the account's name (its password is the same word): ids here.
  assert_contains "$o" "0:8 2775 /var/mail" "$name: the owner of /var/mail"
  assert_contains "$o" "1000:1000 600 authorized_keys" "$name: the owner of the admin's keys"
done
size_of() { grep -E '^ *[0-9]+ *$' "$jobdir/$1.out" | tail -1 | tr -d ' '; }
small=$(size_of seabios)
grown=$(size_of ovmf)
[ "$grown" -gt $(( small * 3 )) ] || fail "/var did not grow: ${small} MiB before, ${grown} MiB on the resized disk"
pass "the layout boots under SeaBIOS and OVMF with its mounts, swap and owners; /var grew from ${small} to ${grown} MiB"
