#!/usr/bin/env bash
# Installs what building and testing oakrune needs and builds the tool.
#
#   scripts/setup.sh [--deps-only] [--debug] [--no-release]
#
#   (default)     install missing packages, Release build in build/
#   --debug       also a Debug build with ASan/UBSan in build-debug/
#   --no-release  skip the Release build (use with --debug)
#   --deps-only   install packages only
#
# OAK_BUILD_DIR and OAK_DEBUG_BUILD_DIR (relative to the checkout) choose other
# build directories.
#
# Safe to run again: packages already present are not touched, and the builds
# are incremental. Uses sudo when not run as root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/common.sh"

build_release=1
build_debug=0
for arg in "$@"; do
  case "$arg" in
    --deps-only) build_release=0; build_debug=0 ;;
    --debug) build_debug=1 ;;
    --no-release) build_release=0 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option: $arg" ;;
  esac
done

# debhelper, dpkg-dev and lintian make and check the Debian package (scripts/package.sh);
# man-db (with groff) checks the generated manual page. python3-jsonschema and the SPDX
# license and exception lists check the SBOM in the end-to-end tests; linux-perf gives
# bench/trace_build.sh the process events of a build. runc and catatonit
# run the container image's tests with podman (crun refuses this machine's cgroups),
# apache2-utils (htpasswd) makes their login registry, python3-yaml reads the Job.
build_packages=(g++ cmake ninja-build pkg-config libyaml-cpp-dev nlohmann-json3-dev libcli11-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev debhelper dpkg-dev lintian man-db libssl-dev
  libxxhash-dev libxml2-dev linux-perf)
runtime_packages=(podman uidmap sudo curl qemu-utils qemu-system-x86 ovmf parted e2fsprogs xfsprogs btrfs-progs grub-pc-bin
  grub2-common udev ostree mmdebstrap docker-registry apt-cacher-ng openssl python3 util-linux fdisk
  bubblewrap openssh-client zstd attr dosfstools mtools grub-efi-amd64-bin cloud-image-utils
  skopeo qemu-user-static arch-test qemu-system-arm qemu-efi-aarch64 python3-jsonschema
  node-spdx-license-ids node-spdx-exceptions tmux libxml2-utils sbsigntool faketime cryptsetup-bin runc catatonit apache2-utils
  python3-yaml)

missing_packages() {
  local pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = installed ] || printf '%s\n' "$pkg"
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "${build_packages[@]}" "${runtime_packages[@]}")
  if [ "${#missing[@]}" -eq 0 ]; then
    log "all packages present"
    return
  fi
  # Maintainer scripts must not start daemons (registry, apt-cacher-ng): the
  # e2e scripts start their own on loopback only.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    log "creating /usr/sbin/policy-rc.d"
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 0755 /usr/sbin/policy-rc.d
  fi
  log "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  local dir=$1 type=$2 mirror
  mirror=$(host_mirror_https) || die "no Debian mirror found in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"
  log "building $type in $dir"
  cmake -S "$repo" -B "$repo/$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    -DOAKRUNE_DEFAULT_MIRROR="$mirror" >/dev/null
  ninja -C "$repo/$dir"
}

install_packages
[ "$build_debug" -eq 0 ] || configure_and_build "${OAK_DEBUG_BUILD_DIR:-build-debug}" Debug
[ "$build_release" -eq 0 ] || configure_and_build "${OAK_BUILD_DIR:-build}" Release
