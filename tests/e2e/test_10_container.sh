#!/bin/bash
# Base image import against the real runtime, as the ordinary user: the container
# command reports what podman knows, a build unpacks the image keeping owners and
# setuid bits and leaves no container or archive behind, and a missing image fails
# with the runtime's own explanation.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

jobdir=$(oak_workdir container-job)

# 1. The container command prints the image's real facts.
oak_as_user "$OAKRUNE" container "$OAK_E2E_IMAGE" > "$jobdir/info.out" 2> "$jobdir/info.err" ||
  { cat "$jobdir/info.err"; fail "container command failed for $OAK_E2E_IMAGE"; }
info=$(cat "$jobdir/info.out")
facts=$(oak_as_user podman inspect --format '{{.Id}} {{.Digest}} {{.Size}}' "$OAK_E2E_IMAGE")
read -r id digest size <<< "$facts"
assert_contains "$info" "🔍 Inspecting container: $OAK_E2E_IMAGE"
assert_contains "$info" "📦 Container runtime: podman"
assert_contains "$info" "   ID: $id"
assert_contains "$info" "   Digest: $digest"
assert_contains "$info" "   Size: $size bytes ("
assert_contains "$info" "   OS: linux"
assert_contains "$info" "✅ Container inspection completed"
pass "container command shows the image's ID, digest, size and OS"

# 2. A build unpacks the image; its only stage fails at once (the OSTree repository
# may not leave the work directory), so it stops right after.
work=$(oak_workdir container-build)
oak_stop_stage | oak_write_recipe "$jobdir/recipe.yml" container-e2e
if oak_as_user "$OAKRUNE" build --work-dir "$work" "$jobdir/recipe.yml" > "$jobdir/build.out" 2> "$jobdir/build.err"; then
  fail "a build with a failing stage succeeded"
fi
err=$(cat "$jobdir/build.err")
assert_contains "$err" "stage 1 (org.millrace.debian.ostree) failed: failed to create OSTree repo directory: path ../stop leaves"
assert_contains "$err" "Container extraction completed successfully"
rootfs="$work/rootfs"
[ -d "$rootfs/usr/bin" ] || { tail -30 "$jobdir/build.err"; fail "no root file system in $rootfs"; }
for prog in passwd su; do
  [ "$(stat -c '%a %U %G' "$rootfs/usr/bin/$prog")" = "4755 root root" ] ||
    fail "/usr/bin/$prog lost its setuid bit or owner: $(stat -c '%a %U:%G' "$rootfs/usr/bin/$prog")"
done
[ "$(stat -c '%U:%G' "$rootfs")" = "root:root" ] || fail "the tree's top is not root's: $(stat -c '%U:%G' "$rootfs")"
# The group the image recorded survives (a recursive chown would have made it root).
[ "$(stat -c '%G' "$rootfs/etc/shadow")" = "shadow" ] || fail "/etc/shadow lost its group: $(stat -c '%G' "$rootfs/etc/shadow")"
stray=$(find "$rootfs" -xdev -user "$OAK_E2E_USER" -print -quit)
[ -z "$stray" ] || fail "files of the invoking user in the tree: $stray"
[ "$(stat -c '%a' "$rootfs/tmp")" = "1777" ] || fail "tmp is not 1777"
[ ! -e "$work/container.tar" ] || fail "the exported archive is still there"
# Only this build's container counts: other builds of the user run side by side.
name=$(sed -n 's/.*Using container name: \(oak-[^" ]*\).*/\1/p' "$jobdir/build.err" | head -n1)
[ -n "$name" ] || fail "the build's log names no container"
left=$(oak_as_user podman ps -a --format '{{.Names}}' | grep -Fx "$name" || true)
[ -z "$left" ] || fail "temporary container left behind: $left"
check_no_leftovers "$work"
pass "build unpacks the image with owners and setuid bits, and removes container and archive"

# 3. A missing image fails at the pull with the runtime's own explanation.
missing="${OAK_E2E_IMAGE%:*}:nope"
if oak_as_user "$OAKRUNE" container "$missing" > "$jobdir/missing.out" 2> "$jobdir/missing.err"; then
  fail "container command succeeded for $missing"
fi
assert_contains "$(cat "$jobdir/missing.err")" "failed to get container info: failed to pull image: failed to pull image: exit status 125, output: "
pass "a missing image fails with the pull's message"
