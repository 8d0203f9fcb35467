#!/bin/bash
# e2e-weight: 3 (longest first when scripts run side by side)
# Kernel, boot-update and OSTree stages against the real tree, as the ordinary
# user: a real kernel package from the loopback proxy lands in boot with the two
# boot files, the unit files go into the root-owned tree, and a real OSTree
# repository holds a commit of the tree, kernel included.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

work=$(oak_workdir kernel-ostree)
jobdir=$(oak_workdir kernel-ostree-job)
branch=oakrune/e2e

oak_write_recipe "$jobdir/recipe.yml" kernel-ostree-e2e <<YAML
$(oak_sources_stage)
  - type: org.millrace.debian.apt
    options:
      packages: [systemd-sysv, initramfs-tools]
      update: true
  - type: org.millrace.debian.kernel
    options:
      initramfs: true
      kernel_version: all
      kernel_args: root=/dev/sda1 rw console=ttyS0 quiet
  - type: org.millrace.debian.bootupd
    options:
      auto_update: true
  - type: org.millrace.debian.bootc
    options:
      kernel_args: quiet
  - type: org.millrace.debian.ostree
    options:
      ostree_branch: $branch
  - type: org.millrace.debian.ostree_boot
    options:
      bootupd_enable: true
      bootupd_config: "# from the boot stage\n"
  - type: org.millrace.ostree_deploy
    options:
      immutable_dirs: [usr]
      mutable_dirs: [var]
      bootloader: bootupd
      bootloader_config: "# from the deploy stage\n"
YAML

if ! oak_as_user "$OAKRUNE" build --work-dir "$work" "$jobdir/recipe.yml" > "$jobdir/build.out" 2> "$jobdir/build.err"; then
  tail -40 "$jobdir/build.err"
  fail "build with the kernel and OSTree stages failed"
fi
err=$(cat "$jobdir/build.err")
out=$(cat "$jobdir/build.out")
check_no_leftovers "$work"
i=2
for marker in kernel.kernel bootupd.bootupd bootc.bootc ostree.ostree ostree_boot.ostree-boot; do
  assert_file "$work/stages/0$i-org.millrace.debian.${marker%%.*}/${marker#*.}-completed" "$marker marker"
  i=$((i + 1))
done
assert_file "$work/stages/07-org.millrace.ostree_deploy/ostree-deploy-completed" "deploy marker"
pass "all eight stages completed"

root="$work/rootfs"
assert_eq "root=/dev/sda1 rw console=ttyS0 quiet" "$(sudo cat "$root/boot/cmdline.txt")" "cmdline.txt"
conf=$(sudo cat "$root/boot/kernel.conf")
assert_contains "$conf" "KERNEL_PACKAGE=linux-image-amd64"
assert_contains "$conf" "KERNEL_VERSION=all"
assert_contains "$conf" "INITRAMFS=true"
assert_contains "$conf" 'KERNEL_ARGS="root=/dev/sda1 rw console=ttyS0 quiet"'
assert_not_contains "$out" "KERNEL_PACKAGE=linux-image-amd64" "file contents stay off standard output"
kernels=$(sudo find "$root/boot" -maxdepth 1 -name 'vmlinuz-*' -type f)
[ -n "$kernels" ] || fail "no vmlinuz-* in boot"
sudo find "$root/boot" -maxdepth 1 -name 'initrd.img-*' -type f | grep -q . || fail "no initrd in boot"
# The rebuild runs the tree's own update-initramfs, which the kernel's packages bring.
if sudo test -x "$root/usr/sbin/update-initramfs"; then
  assert_contains "$err" "Initramfs generated successfully"
else
  assert_contains "$err" "update-initramfs not available, skipping initramfs generation"
fi
pass "kernel $(basename "$(echo "$kernels" | head -1)") installed, cmdline.txt and kernel.conf in boot"

for f in etc/systemd/system/bootupd.service etc/systemd/system/bootupd.timer etc/systemd/system/bootc.service \
  etc/bootc/config.yaml; do
  sudo test -f "$root/$f" || fail "$f missing"
done
assert_eq 349 "$(sudo stat -c %s "$root/etc/systemd/system/bootupd.service")" "bootupd.service size"
assert_eq 166 "$(sudo stat -c %s "$root/etc/systemd/system/bootupd.timer")" "bootupd.timer size"
assert_eq 306 "$(sudo stat -c %s "$root/etc/systemd/system/bootc.service")" "bootc.service size"
assert_contains "$(sudo cat "$root/etc/bootc/config.yaml")" "kernel_args: quiet"
assert_eq "# from the deploy stage" "$(sudo cat "$root/etc/bootupd/bootupd.conf")" "the last writer of bootupd.conf"
sudo test -d "$root/usr/lib/ostree-boot" || fail "OSTree boot directory missing"
assert_eq 555 "$(sudo stat -c %a "$root/usr")" "usr immutable"
pass "boot-update units and configurations written into the root-owned tree"

repo="$work/oakrune-repo"
log=$(sudo ostree log --repo="$repo" "$branch") || fail "no commit on $branch"
assert_contains "$log" "commit "
bin=$(sudo ostree ls --repo="$repo" "$branch" /usr/bin) || fail "ostree ls /usr/bin failed"
assert_contains "$bin" "/usr/bin/bash"
boot=$(sudo ostree ls --repo="$repo" "$branch" /boot)
assert_contains "$boot" "/boot/vmlinuz-"
assert_contains "$boot" "/boot/cmdline.txt"
pass "OSTree repository holds the committed tree, kernel included"
