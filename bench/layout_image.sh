#!/usr/bin/env bash
# Times the disk step of a recipe's partition layout (default recipes/server.yml:
# ext4 root, btrfs /home, swap, xfs /var) against the default layout's, on the
# same tree, both without loop devices.
#
#   bench/layout_image.sh BUILD_TREE [RECIPE] [RUNS]   e.g. WORK/rootfs of `oakrune build recipes/server.yml`
#
# The tree is copied first (cp -a as root), since both paths write the boot files
# into it. Needs the built bench binary (build-*/bench/oakrune_layout_bench), root
# or passwordless sudo, and xfsprogs and btrfs-progs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_TREE [RECIPE] [RUNS]" >&2; exit 2; }
bin=${OAKRUNE_LAYOUT_BENCH:-$(ls -t "$here"/build*/bench/oakrune_layout_bench 2>/dev/null | head -1)}
[ -x "$bin" ] || { echo "oakrune_layout_bench not built" >&2; exit 2; }
work=$(mktemp -d /tmp/oak-layout-bench.XXXXXX)
cleanup() { sudo rm -rf --one-file-system "$work"; }
trap cleanup EXIT
sudo cp -a "$1" "$work/tree"
echo "tree: $(sudo du -sh --apparent-size "$work/tree" | cut -f1)"
"$bin" "$work/tree" "$work" "${2:-$here/recipes/server.yml}" "${3:-3}"
