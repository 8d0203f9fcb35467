#!/bin/bash
# e2e-weight: 7 (longest first when scripts run side by side)
# The package of each Debian release, as a user of that release gets it:
# scripts/package.sh --dist builds it in a chroot of the release, and apt installs
# it with its dependencies (from the package proxy) into a fresh minbase chroot of
# the same release that has man-db; there the tool runs and man finds its page.
# The two releases run side by side (on fewer than four cores only the one
# that is not the host's: test_95_deb covers the host's). The install chroot's base is kept as a tar
# archive in /var/cache/oakrune-e2e beside the other bases, so a second run is fast.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

repo=$OAK_REPO
version=$(sed -n 's/^project(oakrune VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
jobdir=$(oak_workdir deb-releases)
cache=/var/cache/oakrune-e2e
proxy_mirror=${APT_CACHER_NG_URL%/}/HTTPS///${OAK_E2E_MIRROR#https://}
every=(bookworm trixie)
releases=("${every[@]}")
# On a small machine two package builds side by side are the longest part of a CI run,
# and test_95_deb already builds and installs the package of the host's own release:
# there only the other releases are built here.
if [ "$(nproc)" -lt 4 ]; then
  host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  others=()
  for dist in "${every[@]}"; do [ "$dist" = "$host_release" ] || others+=("$dist"); done
  releases=("${others[@]}")
  echo "$(nproc) cores: the package of ${host_release} is left to test_95_deb; built here: ${releases[*]}"
fi
# The libraries whose names differ between the releases: the package must depend on its own.
declare -A own_libs=([bookworm]="libfmt9 libyaml-cpp0.7" [trixie]="libfmt10 libyaml-cpp0.8")

chroots=()
cleanup() {
  local dir
  for dir in "${chroots[@]}"; do rm -rf --one-file-system "$dir"; done
  sudo rm -rf --one-file-system "$OAK_E2E_CACHE_HOME"
}
trap cleanup EXIT

# Prints the cached minbase + man-db archive of RELEASE, made once through the proxy.
install_base() { # RELEASE
  local dist=$1 out=$cache/oakrune-install-$1-minbase-man.tar
  mkdir -p "$cache"
  exec 8>"$cache/.oakrune-install-$dist.lock"
  flock 8
  if [ ! -s "$out" ]; then
    rm -f "$out.tmp"
    mmdebstrap --variant=minbase --include=man-db --format=tar "$dist" "$out.tmp" \
      "deb $proxy_mirror $dist main" >&2 || { rm -f "$out.tmp"; return 1; }
    chmod 0644 "$out.tmp"
    mv "$out.tmp" "$out"
  fi
  exec 8>&-
  printf '%s\n' "$out"
}

# In the chroot ROOT, with its own /proc and nothing of the caller's environment.
in_chroot() { # ROOT CMD...
  local root=$1
  shift
  unshare --mount --pid --fork --kill-child --mount-proc="$root/proc" chroot "$root" \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# Builds and installs the package of RELEASE; writes what it found into $jobdir/RELEASE.*.
release_job() { # RELEASE ROOT
  local dist=$1 root=$2 start base deb
  start=$(date +%s)
  bash "$repo/scripts/package.sh" --dist "$dist" >"$jobdir/$dist.package.log" 2>&1 ||
    { echo "scripts/package.sh --dist $dist failed"; return 1; }
  echo "$dist package: $(( $(date +%s) - start )) s" >"$jobdir/$dist.times"
  deb=$repo/dist/$dist/oakrune_${version}_amd64.deb
  [ -f "$deb" ] || { echo "no $deb"; return 1; }

  start=$(date +%s)
  base=$(install_base "$dist" 2>"$jobdir/$dist.base.log") || { echo "mmdebstrap of the $dist install base failed"; return 1; }
  tar --numeric-owner -xf "$base" -C "$root"
  cp "$deb" "$root/tmp/"
  # Services are not started in a chroot.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"
  in_chroot "$root" sh -c "apt-get update -q && apt-get install -y -q --no-install-recommends ./tmp/$(basename "$deb")" \
    >"$jobdir/$dist.apt.log" 2>&1 || { echo "apt-get could not install the $dist package in a $dist chroot"; return 1; }
  echo "$dist install: $(( $(date +%s) - start )) s" >>"$jobdir/$dist.times"
  in_chroot "$root" oakrune --version >"$jobdir/$dist.version" 2>&1 || { echo "oakrune --version failed in $dist"; return 1; }
  in_chroot "$root" man -w oakrune >"$jobdir/$dist.man-w" 2>&1 || { echo "man -w oakrune failed in $dist"; return 1; }
  in_chroot "$root" sh -c 'MANWIDTH=200 man oakrune' >"$jobdir/$dist.man" 2>&1 || { echo "man oakrune failed in $dist"; return 1; }
  in_chroot "$root" oakrune --help >"$jobdir/$dist.help" 2>&1 || { echo "oakrune --help failed in $dist"; return 1; }
  in_chroot "$root" dpkg-query -W -f='${Depends}\n${Description}\n' oakrune >"$jobdir/$dist.fields" 2>&1
  in_chroot "$root" cat /etc/debian_version >"$jobdir/$dist.debian_version"
}

start=$(date +%s)
pids=()
for dist in "${releases[@]}"; do
  root=$(mktemp -d "${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}inst-$dist.XXXXXX")
  chroots+=("$root")
  release_job "$dist" "$root" >"$jobdir/$dist.result" 2>&1 &
  pids+=($!)
done
for i in "${!releases[@]}"; do
  dist=${releases[$i]}
  if ! wait "${pids[$i]}"; then
    for log in "$jobdir/$dist".{package,base,apt}.log; do [ -f "$log" ] && tail -25 "$log" >&2; done
    fail "$dist: $(cat "$jobdir/$dist.result")"
  fi
done
cat "$jobdir"/*.times
echo "both releases: $(( $(date +%s) - start )) s"

declare -A major=([bookworm]=12 [trixie]=13)
for dist in "${releases[@]}"; do
  assert_contains "$(cat "$jobdir/$dist.debian_version")" "${major[$dist]}." "$dist chroot release"
  assert_eq "oakrune version $version" "$(cat "$jobdir/$dist.version")" "$dist: oakrune --version"
  assert_eq "/usr/share/man/man1/oakrune.1.gz" "$(cat "$jobdir/$dist.man-w")" "$dist: man -w oakrune"
  depends=$(sed -n 1p "$jobdir/$dist.fields")
  for lib in ${own_libs[$dist]}; do assert_contains "$depends" "$lib" "$dist Depends"; done
  for other in "${every[@]}"; do
    [ "$other" = "$dist" ] && continue
    for lib in ${own_libs[$other]}; do assert_not_contains "$depends" "$lib" "$dist Depends"; done
  done
  # The formats the tool takes, from its own help; the description and the page list them all.
  formats=$(sed -n 's/.*Multiple output formats (\(.*\)).*/\1/p' "$jobdir/$dist.help")
  assert_contains "$formats" "vhdx" "$dist: formats in the help"
  assert_contains "$(tr '\n' ' ' <"$jobdir/$dist.fields" | tr -s ' ')" "output formats $formats." "$dist: package description"
  assert_contains "$(cat "$jobdir/$dist.man")" "Multiple output formats ($formats)" "$dist: man page"
  pass "$dist: the $dist-built package installs in a $dist chroot with its dependencies; oakrune $version runs, man -w finds its page, Depends names ${own_libs[$dist]}, description and page list $formats"
done
