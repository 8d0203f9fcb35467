#!/usr/bin/env bash
# Builds the oakrune container image (packaging/oci/Containerfile) from the
# project's Debian package with podman, as the invoking user.
#
#   scripts/container-image.sh [--deb FILE] [--base IMAGE] [--tag TAG]
#                              [--apt-proxy URL] [--insecure-registry HOST:PORT]
#
#   --deb FILE       the package (default: the newest dist/oakrune_*_amd64.deb;
#                    make one with scripts/package.sh)
#   --base IMAGE     a Debian bookworm image (default debian:bookworm)
#   --tag TAG        the image's name (default localhost/oakrune:latest)
#   --apt-proxy URL  an APT proxy for the build only (http://HOST:PORT)
#   --insecure-registry "HOST:PORT ..."
#                    registries the image's podman and skopeo reach over plain HTTP
#
# The build uses the host's network (--network host), so a proxy on loopback is
# reached. The image's entry point is oakrune:
#   podman run --rm -v "$PWD:/src" localhost/oakrune build /src/recipe.yml
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/common.sh"

deb=""
base=debian:bookworm
tag=localhost/oakrune:latest
apt_proxy=""
insecure=""
while [ $# -gt 0 ]; do
  case "$1" in
    --deb) deb=${2:?--deb needs a file}; shift ;;
    --base) base=${2:?--base needs an image}; shift ;;
    --tag) tag=${2:?--tag needs a name}; shift ;;
    --apt-proxy) apt_proxy=${2:?--apt-proxy needs a URL}; shift ;;
    --insecure-registry) insecure=${2:?--insecure-registry needs HOST:PORT}; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option: $1" ;;
  esac
  shift
done
if [ -z "$deb" ]; then
  deb=$(ls -t "$repo"/dist/oakrune_*_amd64.deb 2>/dev/null | head -1 || true)
  [ -n "$deb" ] || die "no dist/oakrune_*_amd64.deb: run scripts/package.sh first, or give --deb FILE"
fi
[ -r "$deb" ] || die "cannot read $deb"

context=$(mktemp -d "${TMPDIR:-/tmp}/oakrune-image.XXXXXX")
trap 'rm -rf "$context"' EXIT
cp "$deb" "$context/oakrune.deb"
cp "$repo/packaging/oci/Containerfile" "$context/"
cp -r "$repo/recipes" "$context/recipes"
log "building $tag from $(basename "$deb") on $base"
podman build --network host -f "$context/Containerfile" \
  --build-arg BASE="$base" --build-arg DEB=oakrune.deb \
  --build-arg APT_PROXY="$apt_proxy" --build-arg INSECURE_REGISTRY="$insecure" \
  -t "$tag" "$context"
