#!/usr/bin/env bash
# Times the disk-image phase (partition, file system, boot files, boot loaders,
# ESP) on the tree of a finished build, through a loop device and without one.
#
#   bench/disk_image.sh BUILD_TREE [RUNS]    e.g. WORK/rootfs of `oakrune build recipes/minimal.yml`
#
# The tree is copied first (cp -a as root), since the loop-less path writes the
# boot files into it. Needs the built bench binary (build-*/bench/oakrune_disk_bench)
# and root or passwordless sudo.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_TREE [RUNS]" >&2; exit 2; }
bin=${OAKRUNE_DISK_BENCH:-$(ls -t "$here"/build*/bench/oakrune_disk_bench 2>/dev/null | head -1)}
[ -x "$bin" ] || { echo "oakrune_disk_bench not built" >&2; exit 2; }
work=$(mktemp -d /tmp/oak-disk-bench.XXXXXX)
cleanup() { sudo rm -rf --one-file-system "$work"; }
trap cleanup EXIT
sudo cp -a "$1" "$work/tree"
echo "tree: $(sudo du -sh --apparent-size "$work/tree" | cut -f1)"
"$bin" "$work/tree" "$work" "${2:-3}"
