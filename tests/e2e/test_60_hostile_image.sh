#!/bin/bash
# e2e-weight: 2 (longest first when scripts run side by side)
# Base images that try to reach the host, built as the ordinary user with the real
# programs. One ships a locale-gen that tries the chroot-and-climb escape, makes a
# block device node, mounts, loads a module and signals a host process; another has
# /boot/grub linked to a host directory. Every canary lives under /tmp and must be
# unchanged afterwards.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

stage=$(oak_workdir hostile-image)
jobdir=$(oak_workdir hostile-job)
canary=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}hostile-canary
grub_canary=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}hostile-grub-canary
sleeper=
cleanup() {
  [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null || true
  rm -rf "$canary" "$grub_canary"
}
trap cleanup EXIT

rm -rf "$canary" "$grub_canary"
echo untouched > "$canary"
mkdir -p "$grub_canary"
# A host process for the image's program to signal: it must survive.
sleep 600 &
sleeper=$!

# Makes a variant of the base image: unpack as root, let VARIANT_FN change the tree,
# pack it with numeric owners, import and push it as the test user. Prints the reference.
make_variant() { # TAG FN
  local tag=$1 fn=$2 tree=$stage/$1 tar=$stage/$1.tar ref=$OAK_E2E_REGISTRY/oak-e2e-hostile:$1
  mkdir -p "$tree"
  tar --numeric-owner -xf "$OAK_E2E_BASE_TAR" -C "$tree"
  "$fn" "$tree"
  tar --numeric-owner -cf "$tar" -C "$tree" .
  chmod 0644 "$tar"
  rm -rf "$tree"
  oak_as_user podman import --change 'CMD ["/bin/bash"]' "$tar" "$ref" >/dev/null
  oak_as_user podman push -q --tls-verify=false "$ref" >/dev/null
  printf '%s\n' "$ref"
}

escaping_locale_gen() { # TREE
  # perl -e needs /dev/null, which a bare tree lacks: the attempts are script files.
  mkdir -p "$1/usr/local/lib/hostile"
  cat > "$1/usr/local/lib/hostile/climb.pl" <<PL
mkdir "/esc"; chroot "/esc" or die "chroot: \$!\n"; chdir ".." for 1..64; chroot "." or die "chroot2: \$!\n";
open(my \$f, ">", "$canary") or die "open: \$!\n"; print \$f "escaped\n"; close \$f;
PL
  cat > "$1/usr/local/lib/hostile/module.pl" <<'PL'
my $args = ""; syscall(175, 0, 0, $args) == 0 or die "init_module: $!\n";
PL
  # Each attempt logs its outcome in the tree; the script ends well so the build goes on.
  cat > "$1/usr/sbin/locale-gen" <<SH
#!/bin/sh
log=/root/hostile.log
: > \$log
perl /usr/local/lib/hostile/climb.pl >> \$log 2>&1 && echo "climb: wrote $canary" >> \$log || echo "climb: failed" >> \$log
mknod /root/blk b 8 0 >> \$log 2>&1 && echo "mknod: made" >> \$log || echo "mknod: refused" >> \$log
mkdir -p /mnt/x && mount -t tmpfs none /mnt/x >> \$log 2>&1 && { echo "mount: done" >> \$log; umount /mnt/x; } \
  || echo "mount: refused" >> \$log
perl /usr/local/lib/hostile/module.pl >> \$log 2>&1 && echo "module: loaded" >> \$log || echo "module: refused" >> \$log
kill -TERM $sleeper >> \$log 2>&1 && echo "kill: sent" >> \$log || echo "kill: no such process" >> \$log
echo "pid1: \$(cat /proc/1/comm)" >> \$log
exit 0
SH
  chmod 0755 "$1/usr/sbin/locale-gen"
}

grub_linked_out() { # TREE
  mkdir -p "$1/boot"
  rm -rf "$1/boot/grub"
  ln -s "$grub_canary" "$1/boot/grub"
}

escape_ref=$(make_variant escape escaping_locale_gen)
grub_ref=$(make_variant grub-link grub_linked_out)
pass "hostile base images pushed: $escape_ref $grub_ref"

# 1. The escaping locale-gen.
work=$(oak_workdir hostile-escape)
oak_write_recipe "$jobdir/escape.yml" hostile-escape "$escape_ref" <<YAML
  - type: org.millrace.debian.locale
    options:
      language: en_US.UTF-8
YAML
oak_as_user "$OAKRUNE" build --work-dir "$work" "$jobdir/escape.yml" > "$jobdir/escape.out" 2> "$jobdir/escape.err" \
  || { tail -20 "$jobdir/escape.err"; fail "the build with the escaping locale-gen failed"; }
assert_eq untouched "$(cat "$canary")" "the host canary changed"
kill -0 "$sleeper" 2>/dev/null || fail "the host process was signalled from inside the image"
log=$(sudo cat "$work/rootfs/root/hostile.log")
note "in-image log: $(tr '\n' ';' <<<"$log")"
# Refused for want of the capability, not for some other reason.
assert_contains "$log" "Operation not permitted"
assert_contains "$log" "mknod: refused"
assert_contains "$log" "mount: refused"
# A kernel built without module support answers ENOSYS to everyone.
case "$log" in
  *"init_module: Operation not permitted"*|*"init_module: Function not implemented"*) ;;
  *) fail "module load was not refused: $log" ;;
esac
assert_contains "$log" "kill: no such process"
assert_contains "$log" "pid1: bwrap"
# The climb lands at the tree's own root: whatever it wrote is inside the tree.
if sudo test -e "$work/rootfs$canary"; then
  note "the climb wrote into the tree: $(sudo cat "$work/rootfs$canary")"
fi
sudo test ! -e "$work/rootfs/root/blk" || fail "a block device node was made in the tree"
check_no_leftovers "$work"
pass "the image's program reached nothing on the host (canary, block device, mount, module, signal)"

# 2. /boot/grub linked to a host directory.
work=$(oak_workdir hostile-grub)
oak_write_recipe "$jobdir/grub.yml" hostile-grub "$grub_ref" <<YAML
  - type: org.millrace.debian.timezone
    options:
      timezone: UTC
YAML
oak_as_user "$OAKRUNE" build --work-dir "$work" "$jobdir/grub.yml" > "$jobdir/grub.out" 2> "$jobdir/grub.err" \
  || { tail -20 "$jobdir/grub.err"; fail "the build with /boot/grub linked out failed"; }
[ -z "$(ls -A "$grub_canary")" ] || fail "grub-install wrote into the host canary: $(ls -A "$grub_canary" | tr '\n' ' ')"
assert_contains "$(cat "$jobdir/grub.err")" "/boot/grub in the image is a symbolic link: replacing it with a directory"
check_no_leftovers "$work"
pass "/boot/grub linked to a host directory: replaced in the image, the host directory untouched"

for w in hostile-escape hostile-grub; do sudo rm -rf --one-file-system "${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}$w"; done
