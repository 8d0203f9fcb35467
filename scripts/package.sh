#!/usr/bin/env bash
# Builds the Debian package dist/oakrune_VERSION_amd64.deb with dpkg-buildpackage
# (debhelper, the cmake build system) out of a copy of the checkout, so the
# checkout itself is never touched, and checks the package with lintian.
#
#   scripts/package.sh [--no-lintian]
#
# The version is project(VERSION ...) in CMakeLists.txt: debian/changelog is
# written into the copy from it. The default mirror of the sources stage is the
# build host's own (OAKRUNE_DEFAULT_MIRROR overrides it). No test runs here;
# scripts/test.sh runs them. Needs the build packages of scripts/setup.sh.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/common.sh"

run_lintian=1
for arg in "$@"; do
  case "$arg" in
    --no-lintian) run_lintian=0 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option: $arg" ;;
  esac
done

version=$(sed -n 's/^project(oakrune VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || die "no project(oakrune VERSION ...) in CMakeLists.txt"
mirror=${OAKRUNE_DEFAULT_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(host_mirror_https) || die "no Debian mirror found in the host's APT sources (set OAKRUNE_DEFAULT_MIRROR)"
fi
for tool in dpkg-buildpackage dh; do
  command -v "$tool" >/dev/null || die "$tool missing: run scripts/setup.sh --deps-only"
done

stage=$(mktemp -d "${TMPDIR:-/tmp}/oakrune-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
src=$stage/oakrune-$version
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

log "building oakrune $version (default mirror from the build host)"
(cd "$src" && OAKRUNE_DEFAULT_MIRROR="$mirror" \
  DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc)

shopt -s nullglob
debs=("$stage"/oakrune_"$version"_*.deb)
[ "${#debs[@]}" -eq 1 ] || die "expected one package in $stage, found ${#debs[@]}"
deb=${debs[0]}
mkdir -p "$repo/dist"
# Replaced by rename, so a reader never sees a half-copied package.
cp "$deb" "$repo/dist/.$(basename "$deb").tmp"
mv -f "$repo/dist/.$(basename "$deb").tmp" "$repo/dist/$(basename "$deb")"
deb=$repo/dist/$(basename "$deb")
log "built $deb"

if [ "$run_lintian" -eq 1 ]; then
  command -v lintian >/dev/null || die "lintian missing: run scripts/setup.sh --deps-only"
  log "lintian $deb"
  # Errors fail the build; warnings and notes are printed.
  lintian --fail-on error --display-info "$deb"
fi
printf '%s\n' "$deb"
