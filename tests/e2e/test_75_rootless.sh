#!/bin/bash
# e2e-weight: 10 (longest first when scripts run side by side)
# Builds without root: a user with subordinate ids and no sudo rights at all builds
# every example recipe (the privilege mode is chosen for it: userns). Each image's
# file listing (path, owner, group, mode, type, xattrs, sizes) equals the sudo build's
# of the same recipe, the minimal one's made from an overlay of the tree;
# the minimal image boots under SeaBIOS and OVMF and its user logs
# in; the stage cache an entry stored with sudo restores in userns mode with the
# same owners; the escaping image program reaches nothing of the user's own files;
# --clean and cache prune remove, as the user, everything such a build made.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

nosudo=${OAK_E2E_NOSUDO_USER:-oaknosudo}
id "$nosudo" >/dev/null 2>&1 || fail "user $nosudo missing: run scripts/e2e-up.sh"
if runuser -u "$nosudo" -- sudo -n true 2>/dev/null; then fail "$nosudo can use sudo"; fi
nosudo_home=$(getent passwd "$nosudo" | cut -d: -f6)
prefix=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}
nosudo_cache=${prefix}xdg-rootless-nosudo

# Runs CMD... as the user without sudo: its own login PATH (no sbin directories),
# its own stage cache, the loopback proxy.
as_nosudo() {
  (cd "$nosudo_home" && runuser -u "$nosudo" -- env -i HOME="$nosudo_home" USER="$nosudo" LOGNAME="$nosudo" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 APT_CACHER_NG_URL="$APT_CACHER_NG_URL" \
    XDG_CACHE_HOME="$nosudo_cache" "$@")
}
nosudo_dir() { # NAME: a fresh directory below /tmp owned by the user without sudo
  local dir=${prefix}rootless-$1
  rm -rf --one-file-system "$dir"
  mkdir -p "$dir"
  chown "$nosudo": "$dir"
  printf '%s\n' "$dir"
}
canary=$nosudo_home/oak-rootless-canary
# The user's podman pause process stays (e2e-down.sh stops it): one started again
# by the next podman call would copy the mounts of other scripts' builds.
cleanup() {
  rm -f "$canary"
  rm -rf --one-file-system "$nosudo_cache"
}
trap 'cleanup; rm -rf --one-file-system "$OAK_E2E_CACHE_HOME"' EXIT
rm -rf --one-file-system "$nosudo_cache"
mkdir -p "$nosudo_cache"
chown "$nosudo": "$nosudo_cache"

jobdir=$(nosudo_dir job)
chmod 0755 "$jobdir"
# Every example recipe, loop-less (the only image path without root), as the same
# text for both builds.
for r in minimal server image-based; do
  sed "s|^base-image:.*|base-image: $OAK_E2E_IMAGE|" "$OAK_REPO/recipes/$r.yml" > "$jobdir/$r.yml"
  grep -q '^output:' "$jobdir/$r.yml" || fail "recipes/$r.yml has no output section"
  sed -i 's/^output:/output:\n  loopless: true/' "$jobdir/$r.yml"
  chmod 0644 "$jobdir/$r.yml"
done
# The sudo build of the minimal recipe fills its image from an overlay of the tree
# that takes the boot files. The loop-less image must hold what that one does.
sed '/^  loopless: true$/d' "$jobdir/minimal.yml" > "$jobdir/minimal-loop.yml"
chmod 0644 "$jobdir/minimal-loop.yml"

# 1. Six cold builds side by side: each recipe by the user without sudo (auto ->
# userns) and by the test user with sudo.
declare -A uwork swork pids
start=$(date +%s)
for r in minimal server image-based; do
  uwork[$r]=$(nosudo_dir "$r")
  as_nosudo "$OAKRUNE" build --json --work-dir "${uwork[$r]}" "$jobdir/$r.yml" \
    > "$jobdir/$r-userns.json" 2> "$jobdir/$r-userns.err" &
  pids[$r-userns]=$!
  swork[$r]=$(oak_workdir "rootless-sudo-$r")
  srecipe=$jobdir/$r.yml
  [ "$r" != minimal ] || srecipe=$jobdir/minimal-loop.yml
  oak_as_user "$OAKRUNE" --privilege sudo build --json --work-dir "${swork[$r]}" "$srecipe" \
    > "$jobdir/$r-sudo.json" 2> "$jobdir/$r-sudo.err" &
  pids[$r-sudo]=$!
  sleep 2  # container names carry the second they were made in
done
for key in "${!pids[@]}"; do
  wait "${pids[$key]}" || { tail -30 "$jobdir/$key.err"; fail "$key build failed"; }
done
echo "six builds side by side: $(( $(date +%s) - start )) s"
for r in minimal server image-based; do
  python3 - "$jobdir/$r-userns.json" userns "$jobdir/$r-sudo.json" sudo <<'PY'
import json, sys
for path, mode in zip(sys.argv[1::2], sys.argv[2::2]):
    doc = json.load(open(path))
    assert doc["success"] is True and doc["privilege"] == mode, (path, doc)
PY
  assert_contains "$(cat "$jobdir/$r-userns.err")" "Building the image without a loop device"
  check_no_leftovers "${uwork[$r]}"
done
assert_contains "$(cat "$jobdir/minimal-sudo.err")" "Tree overlay mounted at"
pass "each example recipe builds as $nosudo without sudo (privilege userns) and with sudo"

# The file listing of an image's root file system, read through a read-only mount.
# Sizes of regular files count too, but of those each build writes anew: the initrd
# (its archive holds the build's times), grubenv, the core image (grub-install's and
# the loop-less one's built-in modules differ).
listing() { # IMAGE OUT
  local mnt offset
  mnt=$(mktemp -d "${prefix}rootless-mnt.XXXXXX")
  # The root: partition 1 of the default layout, the root-typed one of a recipe's layout.
  offset=$(sfdisk --json "$1" | python3 -c '
import json, sys
parts = json.load(sys.stdin)["partitiontable"]["partitions"]
root = [p for p in parts if p["type"].upper() == "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"] or parts[:1]
print(root[0]["start"] * 512 if root else "")')
  [ -n "$offset" ] || fail "no root partition in $1"
  mount -o ro,noload,loop,offset="$offset" "$1" "$mnt"
  python3 - "$mnt" > "$2" <<'PY' || { umount "$mnt"; rmdir "$mnt"; fail "listing $1"; }
import os, re, stat, sys
root = sys.argv[1]
stamped = re.compile(r"^/boot/(initrd\.img-.*|grub/grubenv|grub/i386-pc/core\.img)$")
def entry(path):
    st = os.lstat(path)
    kind = stat.filemode(st.st_mode)[0]
    attrs = ",".join(f"{n}={os.getxattr(path, n, follow_symlinks=False).hex()}"
                     for n in sorted(os.listxattr(path, follow_symlinks=False)))
    rel = "/" + os.path.relpath(path, root) if path != root else "/"
    size = f" {st.st_size}" if stat.S_ISREG(st.st_mode) and not stamped.match(rel) else ""
    return f"{rel} {st.st_uid}:{st.st_gid} {stat.S_IMODE(st.st_mode):04o} {kind}{size} [{attrs}]"
lines = [entry(root)]
for top, dirs, files in os.walk(root):
    for name in dirs + files:
        lines.append(entry(os.path.join(top, name)))
print("\n".join(sorted(lines)))
PY
  umount "$mnt"
  rmdir "$mnt"
}
for r in minimal server image-based; do
  listing "${uwork[$r]}/output/$r.img" "$jobdir/$r-userns.list"
  listing "${swork[$r]}/output/$r.img" "$jobdir/$r-sudo.list"
  if ! diff "$jobdir/$r-sudo.list" "$jobdir/$r-userns.list" > "$jobdir/$r.diff"; then
    head -40 "$jobdir/$r.diff"
    fail "$r: the userns image's files differ from the sudo image's"
  fi
  echo "$r: $(wc -l < "$jobdir/$r-userns.list") entries alike"
done
assert_contains "$(cat "$jobdir/minimal-userns.list")" "/usr/bin/passwd 0:0 4755 -"
assert_contains "$(cat "$jobdir/minimal-userns.list")" "/etc/shadow 0:42 0640 -"
for f in /boot/grub/i386-pc/normal.mod /boot/grub/fonts/unicode.pf2 /boot/grub/locale/de.mo /boot/grub/grubenv; do
  grep -q "^$f 0:0 0644 - " "$jobdir/minimal-userns.list" || fail "the userns image has no $f as grub-install leaves it"
done
pass "each userns image lists the same paths, owners, groups, modes, types, sizes and xattrs as the sudo image (minimal: through the overlay of the tree)"

# 2. The minimal image boots under SeaBIOS and OVMF; the recipe's user logs in.
boot() { # NAME ARGS...
  local name=$1 rc=0
  shift
  printf 'debian\n' | as_nosudo "$OAKRUNE" boot --accel tcg --timeout 600 --keep-log "$jobdir/$name.log" \
    --disk virtio --login debian --run 'id debian' --run "stat -c '%a %U' /usr/bin/passwd" "$@" \
    "${uwork[minimal]}/output/minimal.img" > "$jobdir/$name.out" 2> "$jobdir/$name.err" || rc=$?
  echo "$rc" > "$jobdir/$name.rc"
}
start=$(date +%s)
boot seabios & b1=$!
boot ovmf --uefi & b2=$!

# 3. While they boot: the cache entries the sudo build of the minimal recipe stored
# restore in userns mode (the test user has subordinate ids too) with the same owners.
xwork=$(oak_workdir rootless-cross)
oak_as_user "$OAKRUNE" --privilege userns build --json --work-dir "$xwork" "$jobdir/minimal.yml" \
  > "$jobdir/cross.json" 2> "$jobdir/cross.err" || { tail -30 "$jobdir/cross.err"; fail "userns build from the sudo cache"; }
python3 - "$jobdir/cross.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["privilege"] == "userns", doc
assert doc["stage_timings"] and all(s["cached"] for s in doc["stage_timings"]), doc["stage_timings"]
PY
listing "$xwork/output/minimal.img" "$jobdir/cross.list"
diff "$jobdir/minimal-sudo.list" "$jobdir/cross.list" > "$jobdir/cross.diff" \
  || { head -40 "$jobdir/cross.diff"; fail "the image from sudo-made cache entries differs in userns mode"; }
pass "stage cache entries stored with sudo restore in userns mode: every stage cached, the same listing"

wait "$b1" "$b2"
echo "two boots side by side: $(( $(date +%s) - start )) s"
for name in seabios ovmf; do
  if [ "$(cat "$jobdir/$name.rc")" != 0 ]; then
    cat "$jobdir/$name.out" "$jobdir/$name.err"
    tail -c 3000 "$jobdir/$name.log" 2>/dev/null | tr -d '\r' || true
    fail "$name: the userns image did not boot to a login"
  fi
  out=$(cat "$jobdir/$name.out")
  assert_contains "$out" "logged in as debian"
  assert_contains "$out" "4755 root"
done
pass "the minimal userns image boots under SeaBIOS and OVMF and the recipe's user logs in"

# 4. The escaping image program in userns mode: the namespace's root is the user,
# so the sandbox alone keeps its home out of reach.
echo untouched > "$canary"
chown "$nosudo": "$canary"
stage=$(nosudo_dir hostile)
tree=$stage/tree
mkdir -p "$tree"
tar --numeric-owner -xf "$OAK_E2E_BASE_TAR" -C "$tree"
mkdir -p "$tree/usr/local/lib/hostile"
cat > "$tree/usr/local/lib/hostile/climb.pl" <<PL
mkdir "/esc"; chroot "/esc" or die "chroot: \$!\n"; chdir ".." for 1..64; chroot "." or die "chroot2: \$!\n";
open(my \$f, ">", "$canary") or die "open: \$!\n"; print \$f "escaped\n"; close \$f;
PL
cat > "$tree/usr/sbin/locale-gen" <<SH
#!/bin/sh
log=/root/hostile.log
perl /usr/local/lib/hostile/climb.pl > \$log 2>&1 && echo "climb: wrote" >> \$log || echo "climb: failed" >> \$log
echo escaped >> "$canary" 2>> \$log && echo "direct: wrote" >> \$log || echo "direct: failed" >> \$log
mkdir -p /mnt/x && mount -t tmpfs none /mnt/x >> \$log 2>&1 && echo "mount: done" >> \$log || echo "mount: refused" >> \$log
exit 0
SH
chmod 0755 "$tree/usr/sbin/locale-gen"
tar --numeric-owner -cf "$stage/hostile.tar" -C "$tree" .
rm -rf --one-file-system "$tree"
chmod 0644 "$stage/hostile.tar"
ref=$OAK_E2E_REGISTRY/oak-e2e-rootless-hostile:1
as_nosudo podman import --change 'CMD ["/bin/bash"]' "$stage/hostile.tar" "$ref" > "$jobdir/push.out" 2>&1 \
  && as_nosudo podman push -q --tls-verify=false "$ref" >> "$jobdir/push.out" 2>&1 \
  || { cat "$jobdir/push.out"; fail "could not push the hostile image"; }
cat > "$jobdir/hostile.yml" <<YAML
name: hostile-rootless
base-image: $ref
stages:
  - type: org.millrace.debian.locale
output:
  formats: [raw]
YAML
chmod 0644 "$jobdir/hostile.yml"
hwork=$(nosudo_dir hostile-work)
as_nosudo "$OAKRUNE" build --no-cache --work-dir "$hwork" "$jobdir/hostile.yml" > "$jobdir/hostile.out" \
  2> "$jobdir/hostile.err" || { tail -20 "$jobdir/hostile.err"; fail "the build with the escaping program failed"; }
assert_contains "$(cat "$jobdir/hostile.out")" "🔑 Privilege: userns"
assert_eq untouched "$(cat "$canary")" "the canary in $nosudo's home changed"
log=$(cat "$hwork/rootfs/root/hostile.log")
note "in-image log: $(tr '\n' ';' <<<"$log")"
assert_contains "$log" "mount: refused"
pass "in userns mode the image's program reached nothing in $nosudo's home (climb, direct write, mount)"

# 5. --clean and cache prune, as the user, remove what its builds made (trees whose
# files belong to its subordinate ids included).
as_nosudo "$OAKRUNE" build --clean --work-dir "${uwork[minimal]}" "$jobdir/minimal.yml" > "$jobdir/clean.out" \
  2> "$jobdir/clean.err" || { tail -20 "$jobdir/clean.err"; fail "the cached rebuild with --clean failed"; }
assert_contains "$(cat "$jobdir/clean.out")" "🧹 Cleanup completed"
[ ! -e "${uwork[minimal]}" ] || fail "--clean left ${uwork[minimal]}"
as_nosudo "$OAKRUNE" build --clean --work-dir "$hwork" "$jobdir/hostile.yml" > /dev/null 2>&1 \
  || fail "the hostile rebuild with --clean failed"
[ ! -e "$hwork" ] || fail "--clean left $hwork"
as_nosudo "$OAKRUNE" cache prune --max-size 0 > "$jobdir/prune.out" 2>&1 || { cat "$jobdir/prune.out"; fail "cache prune"; }
left=$(find "$nosudo_cache/oakrune" -mindepth 1 -not -type d 2>/dev/null | head -5)
[ -z "$left" ] || fail "cache prune left files: $left"
pass "--clean and cache prune remove what the userns builds made, as $nosudo"

for r in server image-based; do rm -rf --one-file-system "${uwork[$r]}"; done
for r in minimal server image-based; do rm -rf --one-file-system "${swork[$r]}"; done
rm -rf --one-file-system "$stage" "$jobdir" "$xwork"
