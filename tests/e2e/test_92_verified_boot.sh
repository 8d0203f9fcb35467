#!/bin/bash
# e2e-weight: 8 (longest first when scripts run side by side)
# Verified boot: recipes/verified.yml (a dm-verity root), signed with the ovmf package's
# test key, builds twice under SOURCE_DATE_EPOCH to the same bytes (signatures and hash
# tree included), names its kernel image, systemd-boot, the certificate and the root
# hash in the JSON and the SBOM and the key nowhere, and boots under OVMF with Secure
# Boot enforcing to a login on its read-only verified root. The same image with its
# kernel image swapped for an unsigned one is refused before a kernel starts, with one
# byte of a file on the root changed it stops at a verity error, and the unsigned
# `boot: uki` build without verity boots under OVMF without Secure Boot.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

jobdir=$(oak_workdir verified-job)
recipe=$(oak_recipe "$OAK_REPO/recipes/verified.yml" "$jobdir")
# The recipe without its secure_boot section and its verity: the unsigned build of the same tree.
sed '/^  # Paths relative to this file./,$d; s/^name: verified/name: verified-plain/; s/, verity: true//' "$recipe" > "$jobdir/plain.yml"
grep -q 'boot: uki' "$jobdir/plain.yml" && ! grep -q 'secure_boot\|verity' "$jobdir/plain.yml" || fail "could not write the unsigned recipe"
# The test key as a plain PEM, as sbsign takes it.
mkdir -p "$jobdir/keys"
openssl pkey -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin pass:snakeoil -out "$jobdir/keys/db.key"
cp /usr/share/ovmf/PkKek-1-snakeoil.pem "$jobdir/keys/db.crt"
chmod 0600 "$jobdir/keys/db.key"
chown -R "$OAK_E2E_USER": "$jobdir"
# A line from the middle of the key: it must appear in nothing the build writes.
key_line=$(sed -n 5p "$jobdir/keys/db.key")
[ ${#key_line} -ge 60 ] || fail "could not take a line of the key"
epoch=1700000000

build() { # NAME RECIPE [OPTION...]: a build in its own work directory, JSON in NAME.json
  local name=$1 file=$2
  shift 2
  oak_as_user bash -c "cd '$jobdir' && SOURCE_DATE_EPOCH=$epoch '$OAKRUNE' build --json $* --work-dir '$(oak_workdir "verified-$name")' $file" \
    > "$jobdir/$name.json" 2> "$jobdir/$name.err"
}
out() { printf '%s/output/%s' "${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}verified-$1" "$2"; }

start=$(date +%s)
build one verified.yml & first=$!
sleep 5
build two verified.yml --no-cache & second=$!
wait "$first" || { tail -30 "$jobdir/one.err"; fail "the signed build failed"; }
# From the first build's stage cache: only the image step differs.
build plain plain.yml & plain=$!
wait "$second" || { tail -30 "$jobdir/two.err"; fail "the second signed build failed"; }
wait "$plain" || { tail -30 "$jobdir/plain.err"; fail "the unsigned uki build failed"; }
echo "three uki builds: $(( $(date +%s) - start )) s"

for ext in img spdx.json; do
  cmp "$(out one "verified.$ext")" "$(out two "verified.$ext")" || fail "verified.$ext differs between two builds"
done
fingerprint=$(openssl x509 -in "$jobdir/keys/db.crt" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
python3 - "$jobdir/one.json" "$jobdir/two.json" "$fingerprint" "$(out one verified.spdx.json)" <<'PY' || fail "the signed builds' JSON or SBOM"
import json, sys
one, two = (json.load(open(p)) for p in sys.argv[1:3])
assert one["boot_files"] == two["boot_files"], (one["boot_files"], two["boot_files"])
paths = [f["path"] for f in one["boot_files"]]
assert "EFI/BOOT/BOOTX64.EFI" in paths and "EFI/systemd/systemd-bootx64.efi" in paths, paths
assert any(p.startswith("EFI/Linux/oakrune-") and p.endswith(".efi") for p in paths), paths
assert one["secure_boot_certificate_sha256"] == sys.argv[3], one.get("secure_boot_certificate_sha256")
assert len(one["root_hash"]) == 64 and one["root_hash"] == two["root_hash"], (one.get("root_hash"), two.get("root_hash"))
assert [p["type"] for p in one["partitions"]] == ["esp", "root", "root-verity", "var"], one["partitions"]
sbom = json.load(open(sys.argv[4]))
files = {f["fileName"]: next(c["checksumValue"] for c in f["checksums"] if c["algorithm"] == "SHA256")
         for f in sbom.get("files", [])}
for f in one["boot_files"]:
    assert files.get("./boot/efi/" + f["path"]) == f["sha256"], (f, files)
image = next(p for p in sbom["packages"] if p["SPDXID"] == "SPDXRef-Image")
assert "root-verity" in image.get("comment", "") and "root_hash=" + one["root_hash"] in image["comment"], image.get("comment")
PY
root_hash=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["root_hash"])' "$jobdir/one.json")
pass "two signed builds under SOURCE_DATE_EPOCH are byte-identical; JSON and SBOM name each EFI binary's digest, the certificate and the root hash"

/usr/bin/python3 "$OAK_REPO/tests/e2e/check_sbom.py" "$(out one verified.spdx.json)" || fail "the verified image's SBOM fails its checks"
for name in one two plain; do
  if grep -qF -- "$key_line" "$jobdir/$name.json" "$jobdir/$name.err" "$(out "$name" '')"*.json 2>/dev/null; then
    fail "the key shows in the output of build $name"
  fi
done
grep -qF -- "$key_line" "$(out one verified.img)" && fail "the key is in the image"
# Nothing of the tools that made the kernel image stays in the image's tree.
sudo test ! -e "$(out one '')/../rootfs/usr/bin/ukify" || fail "ukify stayed in the tree"
pass "the SBOM passes its checks; the key is in no log, JSON, SBOM or image; ukify left the tree"

boot() { # NAME STDIN OAKRUNE-BOOT-ARGS...
  local name=$1 input=$2 rc=0
  shift 2
  printf '%s' "$input" | oak_as_user "$OAKRUNE" boot --accel tcg --timeout 600 --keep-log "$jobdir/$name.log" "$@" \
    > "$jobdir/$name.out" 2> "$jobdir/$name.err" || rc=$?
  echo "$rc" > "$jobdir/$name.rc"
}
boot_failed() { # NAME MESSAGE
  echo "--- oakrune boot ($1): exit $(cat "$jobdir/$1.rc")"
  cat "$jobdir/$1.out" "$jobdir/$1.err"
  echo "--- end of the serial transcript:"
  tail -c 3000 "$jobdir/$1.log" 2>/dev/null | tr -d '\r' || true
  fail "$2"
}

# The signed image with the unsigned build's kernel image in its place (same name:
# the same kernel), written with mtools at the ESP's offset of a sparse copy.
tampered="$jobdir/unsigned-uki.img"
cp --sparse=always "$(out one verified.img)" "$tampered"
esp=$(sfdisk --json "$tampered" | python3 -c 'import json,sys; t=json.load(sys.stdin)["partitiontable"]; print(next(p["start"] for p in t["partitions"] if p["type"].upper()=="C12A7328-F81F-11D2-BA4B-00A0C93EC93B")*512)')
uki=$(mdir -b -i "$tampered@@$esp" ::/EFI/Linux | tr -d '\r' | grep -i '\.efi$' | head -1)
[ -n "$uki" ] || fail "no kernel image on the ESP"
pesp=$(sfdisk --json "$(out plain verified-plain.img)" | python3 -c 'import json,sys; t=json.load(sys.stdin)["partitiontable"]; print(next(p["start"] for p in t["partitions"] if p["type"].upper()=="C12A7328-F81F-11D2-BA4B-00A0C93EC93B")*512)')
mcopy -n -i "$(out plain verified-plain.img)@@$pesp" "$uki" "$jobdir/unsigned.efi"
mcopy -o -i "$tampered@@$esp" "$jobdir/unsigned.efi" "$uki"
chown "$OAK_E2E_USER": "$tampered"

# The signed image with one byte of the init program's first block changed (debugfs
# finds the block inside the root partition): the kernel image and its signature are
# untouched, the block no longer matches the hash tree.
altered="$jobdir/altered-root.img"
cp --sparse=always "$(out one verified.img)" "$altered"
root_start=$(sfdisk --json "$altered" | python3 -c 'import json,sys; t=json.load(sys.stdin)["partitiontable"]; print(next(p["start"] for p in t["partitions"] if p["name"]=="root")*512)')
block=$(debugfs -R 'bmap /usr/lib/systemd/systemd 0' "$altered?offset=$root_start" 2>/dev/null | tail -1)
case "$block" in ''|*[!0-9]*) fail "debugfs found no block of /usr/lib/systemd/systemd: [$block]" ;; esac
at=$(( root_start + block * 4096 + 100 ))
byte=$(od -An -tu1 -j "$at" -N1 "$altered" | tr -d ' ')
printf "\\$(printf %o $(( byte ^ 1 )))" | dd of="$altered" bs=1 seek="$at" conv=notrunc status=none
[ "$(od -An -tu1 -j "$at" -N1 "$altered" | tr -d ' ')" = $(( byte ^ 1 )) ] || fail "could not change the byte"
chown "$OAK_E2E_USER": "$altered"

start=$(date +%s)
boot secure $'debian\n' --secure-boot --login debian \
  --run 'tail -c 1 /sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c | od -An -tu1' \
  --run 'cat /proc/cmdline' --run 'ls /var/lib/ssh/etc/ssh/ssh_host_ed25519_key' --run 'findmnt -no SOURCE,FSTYPE /var' \
  --run 'findmnt -no SOURCE,OPTIONS /' --run 'cat /sys/block/dm-*/dm/name /sys/block/dm-*/dm/uuid /sys/block/dm-*/ro' \
  --run 'touch /etc/x 2>&1 || echo etc-refused' --run 'touch /var/tmp/x && echo var-written' \
  --run 'ssh-keyscan -t ed25519 127.0.0.1 2>/dev/null | cut -d" " -f2' \
  --run "dpkg-query -W -f='\${Status}\n' systemd-ukify 2>&1 || true" "$(out one verified.img)" & boots=("$!")
boot refused '' --secure-boot --timeout 300 "$tampered" & boots+=("$!")
boot altered $'debian\n' --secure-boot --login debian --timeout 240 "$altered" & boots+=("$!")
boot plain $'debian\n' --uefi --login debian --run 'cat /proc/cmdline' "$(out plain verified-plain.img)" & boots+=("$!")
wait "${boots[@]}"
echo "four boots side by side: $(( $(date +%s) - start )) s"

[ "$(cat "$jobdir/secure.rc")" = 0 ] || boot_failed secure "the signed image did not boot to a login under Secure Boot"
sout=$(cat "$jobdir/secure.out")
assert_contains "$sout" "🔒 Secure Boot: enforcing"
quiet=$(grep -v -E '^\[ *[0-9]+\.[0-9]+\] ' "$jobdir/secure.out" || true)
case "$quiet" in
  *$'SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c | od -An -tu1 (exit status 0)\n   1'*) ;;
  *) boot_failed secure "the SecureBoot variable is not 1" ;;
esac
assert_contains "$sout" "root=/dev/mapper/root ro roothash=$root_hash systemd.verity_root_data=PARTUUID="
assert_contains "$sout" "/var/lib/ssh/etc/ssh/ssh_host_ed25519_key"
assert_contains "$sout" "/dev/vda4 ext4"
assert_contains "$sout" "/dev/mapper/root ro,"
case "$quiet" in
  *$'/sys/block/dm-*/ro (exit status 0)\nroot\nCRYPT-VERITY-'*$'-root\n1'*) ;;
  *) boot_failed secure "/ is not a read-only dm-verity device" ;;
esac
assert_contains "$sout" "Read-only file system"
assert_contains "$sout" "var-written"
assert_contains "$sout" "ssh-ed25519"
pass "the signed image boots under OVMF with Secure Boot enforcing to a login; SecureBoot is 1; / is the verified read-only dm-verity root, /var writable; sshd serves host keys made in /var at first boot"

[ "$(cat "$jobdir/refused.rc")" = 1 ] || boot_failed refused "the unsigned kernel image was not refused"
assert_not_contains "$(cat "$jobdir/refused.log")" "Linux version"
case "$(cat "$jobdir/refused.err" "$jobdir/refused.log")" in
  *"Security violation"*|*"Access Denied"*|*"Security Violation"*) ;;
  *) boot_failed refused "the console does not say why the kernel image was refused" ;;
esac
pass "an unsigned kernel image in a signed image is refused under Secure Boot before a kernel starts"

[ "$(cat "$jobdir/altered.rc")" != 0 ] || boot_failed altered "the image with a changed root booted to a login"
case "$(cat "$jobdir/altered.log")" in
  *"verity"*"corrupted"*) ;;
  *) boot_failed altered "the kernel did not report the changed block (no verity message)" ;;
esac
assert_not_contains "$(cat "$jobdir/altered.log")" "login:"
pass "one byte changed in the verified root stops the boot at a dm-verity error"

[ "$(cat "$jobdir/plain.rc")" = 0 ] || boot_failed plain "the unsigned uki image did not boot under OVMF"
pass "an unsigned boot: uki image boots under OVMF without Secure Boot"

for name in one two plain; do
  rmdir "$(oak_workdir "verified-$name")"
done
sudo rm -rf --one-file-system "$jobdir"
