#!/usr/bin/env bash
# Builds the minimal example image end to end on this machine: installs what
# is missing, builds the tool, brings up the local base image, registry and
# caching proxy (scripts/e2e-up.sh), then builds recipes/minimal.yml as the
# ordinary test user into output/minimal.img.
#
#   scripts/demo.sh [RECIPE]      (default recipes/minimal.yml)
#
# The registry and proxy stay up afterwards; scripts/e2e-down.sh stops them.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/common.sh"

recipe=${1:-recipes/minimal.yml}
case "$recipe" in /*) ;; *) recipe=$repo/$recipe ;; esac
[ -f "$recipe" ] || die "recipe not found: $recipe (the example recipes live in recipes/)"

bash "$here/setup.sh"
bash "$here/e2e-up.sh"
# shellcheck disable=SC1091
. /tmp/oakrune-e2e.env

name=$(awk -F': *' '$1 == "name" { gsub(/["'\'']/, "", $2); print $2; exit }' "$recipe")
[ -n "$name" ] || die "recipe has no name: $recipe"
case "$name" in */*|.|..) die "recipe name is not a file name: $name" ;; esac

# The test user runs the build from a directory of its own, with a copy of
# the recipe whose base image is the one the local registry serves, and a
# copy of the tool (the checkout may lie where that user cannot enter).
job=/tmp/oakrune-demo-job
work=/tmp/oakrune-demo
as_root rm -rf --one-file-system "$job"
as_root mkdir -p "$job"
sed "s|^base-image:.*|base-image: $OAK_E2E_IMAGE|" "$recipe" | as_root tee "$job/recipe.yml" >/dev/null
as_root install -m 0755 "$repo/${OAK_BUILD_DIR:-build}/oakrune" "$job/oakrune"
as_root chown -R "$OAK_E2E_USER": "$job"

mkdir -p "$repo/output"
target=$repo/output/$name.img
log "building $name as $OAK_E2E_USER (work directory $work)"
(cd "$job" && sudo -u "$OAK_E2E_USER" -H \
  env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  APT_CACHER_NG_URL="$APT_CACHER_NG_URL" \
  ./oakrune build --clean --work-dir "$work" recipe.yml --output "$job/$name.img")

as_root mv -f "$job/$name.img" "$target"
as_root chown "$(id -u):$(id -g)" "$target"
shown=$(realpath --relative-to="$PWD" "$target")
tool=$(realpath --relative-to="$PWD" "$repo/${OAK_BUILD_DIR:-build}/oakrune")
cat <<MSG

Image: $target
Check that it boots to a login prompt (QEMU, serial console, no network):
  $tool boot --accel tcg --disk ide $shown
and log in as the recipe's user (debian/debian in recipes/minimal.yml), run a command:
  printf 'debian\\n' | $tool boot --accel tcg --disk ide --login debian --run id $shown
Or boot it yourself (Ctrl-A X quits; changes are discarded):
  qemu-system-x86_64 -accel tcg -m 1024 -nographic -drive file=$shown,format=raw,if=ide -nic none -snapshot
MSG
