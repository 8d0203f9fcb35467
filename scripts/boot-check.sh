#!/usr/bin/env bash
# Boots a disk image made by oakrune under QEMU (TCG, serial console, no
# network, changes discarded) and checks that it reaches a login prompt.
#
#   scripts/boot-check.sh IMAGE [USER PASSWORD]
#
# With USER and PASSWORD it also logs in, runs `id`, `systemctl
# is-system-running` and every line of BOOT_CHECK_COMMANDS, prints their
# output and powers the machine off.
#
#   BOOT_CHECK_TIMEOUT=S    seconds to wait for the login prompt (default 300)
#   BOOT_CHECK_COMMANDS     extra commands to run after login, one per line
#   BOOT_CHECK_LOG=FILE     write the whole serial transcript to FILE
#   BOOT_CHECK_MEMORY=MB    guest memory (default 1024)
#   BOOT_CHECK_FIRMWARE=    bios (SeaBIOS, the default) or uefi (OVMF)
#   BOOT_CHECK_DISK=        the disk bus: ide (default), virtio, ...
#   BOOT_CHECK_FORMAT=      the image format (default: qcow2 for *.qcow2, else raw)
#
# Exit status 0 when the checks passed, 1 on a timeout, a refused login or a
# command (other than is-system-running, which is only reported) that failed,
# 2 on bad use.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ $# -ne 1 ] && [ $# -ne 3 ]; then
  echo "usage: $0 IMAGE [USER PASSWORD]" >&2
  exit 2
fi
[ -f "$1" ] || { echo "boot-check: no such image: $1" >&2; exit 2; }
command -v qemu-system-x86_64 >/dev/null || { echo "boot-check: qemu-system-x86_64 not found (package qemu-system-x86)" >&2; exit 2; }
exec python3 "$here/boot_check.py" "$@"
