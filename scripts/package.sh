#!/usr/bin/env bash
# Builds the Debian package dist/oakrune_VERSION_amd64.deb with dpkg-buildpackage
# (debhelper, the cmake build system) out of a copy of the checkout, so the
# checkout itself is never touched, and checks the package with lintian.
#
#   scripts/package.sh [--no-lintian] [--dist bookworm|trixie]
#
# The version is project(VERSION ...) in CMakeLists.txt: debian/changelog is
# written into the copy from it. The default mirror of the sources stage is the
# build host's own (OAKRUNE_DEFAULT_MIRROR overrides it). No test runs here;
# scripts/test.sh runs them. Needs the build packages of scripts/setup.sh.
#
# --dist builds in a chroot of that Debian release instead of on the host, so
# the package depends on that release's libraries: dist/RELEASE/oakrune_*.deb.
# Needs root and mmdebstrap. The chroot's packages come through the package
# proxy APT_CACHER_NG_URL when it is set, else from the host's mirror; its base
# (the release's build-essential and the Build-Depends of debian/control) is
# kept as a tar archive in OAKRUNE_CHROOT_CACHE (default /var/cache/oakrune-e2e)
# and remade when the Build-Depends change.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/common.sh"

run_lintian=1
dist=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-lintian) run_lintian=0 ;;
    --dist) [ $# -ge 2 ] || die "--dist needs a release (bookworm or trixie)"; dist=$2; shift ;;
    --dist=*) dist=${1#--dist=} ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option: $1" ;;
  esac
  shift
done
case "$dist" in
  ""|bookworm|trixie) ;;
  *) die "unknown release for --dist: $dist (use bookworm or trixie)" ;;
esac

version=$(sed -n 's/^project(oakrune VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || die "no project(oakrune VERSION ...) in CMakeLists.txt"
mirror=${OAKRUNE_DEFAULT_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(host_mirror_https) || die "no Debian mirror found in the host's APT sources (set OAKRUNE_DEFAULT_MIRROR)"
fi
if [ -z "$dist" ]; then
  for tool in dpkg-buildpackage dh; do
    command -v "$tool" >/dev/null || die "$tool missing: run scripts/setup.sh --deps-only"
  done
  stage=$(mktemp -d "${TMPDIR:-/tmp}/oakrune-package.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
else
  [ "$(id -u)" -eq 0 ] || die "--dist builds in a chroot and needs root"
  for tool in mmdebstrap unshare chroot; do
    command -v "$tool" >/dev/null || die "$tool missing: run scripts/setup.sh --deps-only"
  done
  # The chroot's private mount namespace holds its /proc, so removing the tree
  # never reaches into a mount, whichever way this script ends.
  chroot_dir=$(mktemp -d "/tmp/oak-deb-$dist.XXXXXX")
  trap 'rm -rf --one-file-system "$chroot_dir"' EXIT
  stage=$chroot_dir/build
fi
src=$stage/oakrune-$version

# Prints the cached base archive of the build chroot of $dist, making it first
# when missing: the release's buildd set plus the Build-Depends of debian/control.
build_chroot_base() {
  local cache=${OAKRUNE_CHROOT_CACHE:-/var/cache/oakrune-e2e} deps key out apt_mirror
  deps=$(sed -n '/^Build-Depends:/,/^[A-Z][A-Za-z-]*:/{/^Build-Depends:/{s/^Build-Depends://;p;d};/^[A-Z]/d;p}' \
    "$repo/debian/control" | tr ',' '\n' | sed 's/(.*)//; s/\[.*\]//; s/|.*//; s/[[:space:]]//g; s/^debhelper-compat$/debhelper/' | sed '/^$/d' | sort -u)
  [ -n "$deps" ] || die "no Build-Depends in debian/control"
  key=$(printf '%s\n' "$dist" $deps | sha256sum | cut -c1-12)
  out=$cache/oakrune-build-$dist-$key.tar
  mkdir -p "$cache"
  # One maker per release; a second run waits and then finds the archive made.
  exec 9>"$cache/.oakrune-build-$dist.lock"
  flock 9
  if [ ! -s "$out" ]; then
    apt_mirror=$(host_mirror) || die "no Debian mirror found in the host's APT sources"
    if [ -n "${APT_CACHER_NG_URL:-}" ]; then
      apt_mirror=${APT_CACHER_NG_URL%/}/HTTPS///$(host_mirror_https | sed 's|^https://||')
    fi
    log "making the $dist build chroot base (buildd, $(wc -w <<<"$deps") build dependencies)"
    rm -f "$out.tmp"
    mmdebstrap --variant=buildd --include="$(paste -sd, <<<"$deps")" --format=tar \
      "$dist" "$out.tmp" "deb $apt_mirror $dist main" >&2 || { rm -f "$out.tmp"; die "mmdebstrap failed for $dist"; }
    chmod 0644 "$out.tmp"
    mv "$out.tmp" "$out"
    # Archives of an older Build-Depends list are never used again.
    find "$cache" -maxdepth 1 -name "oakrune-build-$dist-*.tar" ! -name "$(basename "$out")" -delete
  fi
  exec 9>&-
  printf '%s\n' "$out"
}

if [ -n "$dist" ]; then
  base=$(build_chroot_base)
  tar --numeric-owner -xf "$base" -C "$chroot_dir"
  mkdir "$stage"
fi
mkdir "$src"

# The copy holds what the checkout tracks plus new files not ignored (never a
# build directory, dist/ or output/); without git, everything but those.
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$src"
  stamp=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)
else
  tar -C "$repo" --exclude='./build*' --exclude=./dist --exclude=./output --exclude=./.git -cf - . |
    tar -xf - -C "$src"
  stamp=$(date +%s)
fi
[ -x "$src/debian/rules" ] || die "the copy has no debian/rules"

# The changelog carries the one version; its date (the last commit's) also
# fixes SOURCE_DATE_EPOCH, so the manual page's date is reproducible.
maintainer=$(sed -n 's/^Maintainer: //p' "$src/debian/control")
cat >"$src/debian/changelog" <<CHANGELOG
oakrune ($version) unstable; urgency=medium

  * oakrune $version.

 -- $maintainer  $(LC_ALL=C date -u -R -d "@$stamp")
CHANGELOG

build_options="nocheck noddebs parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
if [ -z "$dist" ]; then
  log "building oakrune $version (default mirror from the build host)"
  (cd "$src" && OAKRUNE_DEFAULT_MIRROR="$mirror" DEB_BUILD_OPTIONS="$build_options" dpkg-buildpackage -b -us -uc)
else
  log "building oakrune $version in a $dist chroot (default mirror from the build host)"
  # A new mount and PID namespace: the chroot's /proc and every process of the
  # build end with it. The chroot sees only the environment given here.
  unshare --mount --pid --fork --kill-child --mount-proc="$chroot_dir/proc" \
    chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      OAKRUNE_DEFAULT_MIRROR="$mirror" DEB_BUILD_OPTIONS="$build_options" \
      sh -c 'cd "$1" && dpkg-buildpackage -b -us -uc' sh "/build/oakrune-$version"
fi

shopt -s nullglob
debs=("$stage"/oakrune_"$version"_*.deb)
[ "${#debs[@]}" -eq 1 ] || die "expected one package in $stage, found ${#debs[@]}"
deb=${debs[0]}
out_dir=$repo/dist${dist:+/$dist}
mkdir -p "$out_dir"
# Replaced by rename, so a reader never sees a half-copied package.
cp "$deb" "$out_dir/.$(basename "$deb").tmp"
mv -f "$out_dir/.$(basename "$deb").tmp" "$out_dir/$(basename "$deb")"
deb=$out_dir/$(basename "$deb")
log "built $deb"

if [ "$run_lintian" -eq 1 ]; then
  command -v lintian >/dev/null || die "lintian missing: run scripts/setup.sh --deps-only"
  log "lintian $deb"
  # Errors fail the build; warnings and notes are printed.
  lintian --fail-on error --display-info "$deb"
fi
printf '%s\n' "$deb"
