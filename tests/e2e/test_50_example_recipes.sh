#!/bin/bash
# e2e-weight: 6 (longest first when scripts run side by side)
# The example recipes a user starts from: list shows them, validate passes on
# each, and the server and image-based flavours build for real (the minimal one
# is built and booted by test_90, the arm64 one by test_93). The two builds run
# side by side, in separate work directories.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

listing=$(cd "$OAK_REPO" && "$OAKRUNE" list)
for r in minimal server image-based cloud arm64 verified fleet; do
  assert_contains "$listing" "📋 $r.yml"
  (cd "$OAK_REPO" && "$OAKRUNE" validate "recipes/$r.yml" > /dev/null) || fail "validate failed on recipes/$r.yml"
done
assert_contains "$listing" "📊 Total recipes: 7"
pass "list shows the seven example recipes and validate passes on each"

jobdir=$(oak_workdir examples-job)
declare -A work pids
for r in server image-based; do
  work[$r]=$(oak_workdir "example-$r")
  recipe=$(oak_recipe "$OAK_REPO/recipes/$r.yml" "$jobdir")
  oak_as_user "$OAKRUNE" build --work-dir "${work[$r]}" "$recipe" > "$jobdir/$r.out" 2> "$jobdir/$r.err" &
  pids[$r]=$!
  # Temporary containers are named after the second they start in: two
  # extractions by one user in the same second would share a name.
  sleep 2
done
for r in server image-based; do
  if ! wait "${pids[$r]}"; then
    tail -30 "$jobdir/$r.err"
    fail "recipes/$r.yml did not build"
  fi
  image="${work[$r]}/output/$r.img"
  assert_file "$image"
  head -c 64 "$image" | grep -q 'oakrune image:' && fail "$r fell back to the placeholder"
  check_no_leftovers "${work[$r]}"
done
pass "server and image-based recipes built into bootable-format disk images"

out=${work[server]}/output
for f in qcow2 vmdk; do
  info=$(qemu-img info "$out/server-data.$f")
  assert_contains "$info" "file format: $f"
  assert_contains "$info" "virtual size: 10 GiB"
done
sudo chroot "${work[server]}/rootfs" dpkg-query -W -f='${Status}' openssh-server | grep -q 'install ok installed' \
  || fail "openssh-server not installed"
pass "server recipe: OpenSSH installed, 10 GiB qcow2 and vmdk data disks made"

root=${work[image-based]}/rootfs
repo=${work[image-based]}/oakrune-repo
sudo ostree log --repo="$repo" debian/trixie/x86_64 | grep -q '^commit ' || fail "no OSTree commit on the recipe's branch"
for f in etc/bootupd/bootupd.conf etc/systemd/system/bootupd.service etc/systemd/system/bootupd.timer \
         etc/bootc/config.yaml; do
  sudo test -f "$root/$f" || fail "image-based recipe: $f missing"
done
assert_eq 555 "$(stat -c %a "$root/usr")" "usr made immutable"
pass "image-based recipe: OSTree commit, boot-update and bootc files, immutable usr"

transcript="$jobdir/boot.log"
printf 'debian\n' | oak_as_user "$OAKRUNE" boot --accel tcg --disk ide --timeout 600 --keep-log "$transcript" \
  --login debian --run 'stat -c %a /usr' --run 'cat /etc/bootupd/bootupd.conf' \
  "${work[image-based]}/output/image-based.img" > "$jobdir/boot.out" 2>&1 \
  || { cat "$jobdir/boot.out"; tail -c 3000 "$transcript" 2>/dev/null | tr -d '\r'; fail "image-based image did not boot to a login"; }
assert_contains "$(cat "$jobdir/boot.out")" "update_method=atomic"
pass "image-based image boots and logs in"
