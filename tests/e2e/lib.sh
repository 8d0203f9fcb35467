# shellcheck shell=bash
# Helpers for the end-to-end test scripts; sourced, not run. The scripts run
# as root and start the tool as the ordinary test user through oak_as_user.
#
#   OAK_REPO          the repository root
#   OAKRUNE           absolute path of the tool (env OAKRUNE_BIN, else build/oakrune),
#                     executable by the test user
#   OAK_E2E_USER, OAK_E2E_REGISTRY, OAK_E2E_IMAGE, APT_CACHER_NG_URL,
#   OAK_E2E_MIRROR, OAK_E2E_BASE_TAR, OAK_E2E_ARM64_IMAGE
#                     from /tmp/oakrune-e2e.env (scripts/e2e-up.sh)
#   OAK_E2E_HOME      the test user's home
#   OAK_CWD           directory oak_as_user runs in (default: the user's home)
#   OAK_E2E_WORK_PREFIX  prefix of oak_workdir's directories (default /tmp/oak-e2e-)

set -euo pipefail

OAK_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
OAK_E2E_ENV_FILE=${OAK_E2E_ENV_FILE:-/tmp/oakrune-e2e.env}

if [ ! -r "$OAK_E2E_ENV_FILE" ]; then
  echo "FAIL: $OAK_E2E_ENV_FILE missing: run scripts/e2e-up.sh first" >&2
  exit 1
fi
set -a
# shellcheck disable=SC1090
. "$OAK_E2E_ENV_FILE"
set +a

OAK_E2E_HOME=$(getent passwd "$OAK_E2E_USER" | cut -d: -f6)
OAK_CWD=${OAK_CWD:-$OAK_E2E_HOME}
OAK_USER_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

pass() { printf 'PASS: %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
note() { printf '... %s\n' "$*" >&2; }

# Each script's builds start from an empty stage cache of their own, so every
# stage really runs; it is removed when the script ends.
OAK_E2E_CACHE_HOME=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}xdg-$(basename "$0" .sh)
sudo rm -rf --one-file-system "$OAK_E2E_CACHE_HOME"
mkdir -p "$OAK_E2E_CACHE_HOME"
chown "$OAK_E2E_USER": "$OAK_E2E_CACHE_HOME"
trap 'sudo rm -rf --one-file-system "$OAK_E2E_CACHE_HOME"' EXIT

# Runs CMD... as the test user in $OAK_CWD with a PATH that has the sbin
# directories (grub-install, mkfs.ext4) and the caching proxy set.
oak_as_user() {
  # Without a loopback proxy the sources stage would probe private-network
  # addresses; nothing here may leave 127.0.0.1 but the Debian mirror.
  case "${APT_CACHER_NG_URL:-}" in
    http://127.0.0.1:*) ;;
    *) fail "APT_CACHER_NG_URL must name a proxy on 127.0.0.1 (is: [${APT_CACHER_NG_URL:-}])" ;;
  esac
  (cd "$OAK_CWD" && sudo -u "$OAK_E2E_USER" -H env PATH="$OAK_USER_PATH" \
    APT_CACHER_NG_URL="$APT_CACHER_NG_URL" XDG_CACHE_HOME="$OAK_E2E_CACHE_HOME" "$@")
}

# As oak_as_user, but from the user's login shell, whose PATH (from /etc/profile)
# has no /usr/sbin or /sbin, as a new user's has.
oak_as_login_user() {
  case "${APT_CACHER_NG_URL:-}" in
    http://127.0.0.1:*) ;;
    *) fail "APT_CACHER_NG_URL must name a proxy on 127.0.0.1 (is: [${APT_CACHER_NG_URL:-}])" ;;
  esac
  sudo -u "$OAK_E2E_USER" -i env -C "$OAK_CWD" \
    APT_CACHER_NG_URL="$APT_CACHER_NG_URL" XDG_CACHE_HOME="$OAK_E2E_CACHE_HOME" "$@"
}

# The tool under test. A checkout below a directory the test user cannot
# enter (such as /root) is still testable: the binary is then copied to a
# place the user can run it from.
OAKRUNE=${OAKRUNE_BIN:-$OAK_REPO/build/oakrune}
case "$OAKRUNE" in /*) ;; *) OAKRUNE=$PWD/$OAKRUNE ;; esac
[ -x "$OAKRUNE" ] || fail "tool not built: $OAKRUNE (run scripts/setup.sh)"
if ! (cd / && sudo -u "$OAK_E2E_USER" test -x "$OAKRUNE"); then
  _oak_bin_dir=/tmp/oak-e2e-bin
  mkdir -p "$_oak_bin_dir"
  chmod 0755 "$_oak_bin_dir"
  # Replaced by rename, so a copy another run is executing stays intact.
  install -m 0755 "$OAKRUNE" "$_oak_bin_dir/.oakrune.$$"
  mv -f "$_oak_bin_dir/.oakrune.$$" "$_oak_bin_dir/oakrune"
  OAKRUNE=$_oak_bin_dir/oakrune
fi
export OAKRUNE

assert_eq() { # EXPECTED ACTUAL [MSG]
  [ "$1" = "$2" ] || fail "${3:-values differ}: expected [$1], got [$2]"
}

assert_contains() { # HAYSTACK NEEDLE [MSG]
  case "$1" in
    *"$2"*) ;;
    *) fail "${3:-text lacks an expected part}: [$2] not in [$1]" ;;
  esac
}

# The holder of the private mount namespace WORK/mount is mounted in (a cat process
# of the build's), printed; fails when there is none.
oak_mount_holder() { # WORK
  local p
  for p in $(pgrep -x cat); do
    findmnt -N "$p" -n "$1/mount" > /dev/null 2>&1 && { echo "$p"; return 0; }
  done
  return 1
}

# Starts `oakrune build --work-dir WORK RECIPE` as the test user in the background
# and returns once its image is mounted on WORK/mount in the build's own mount
# namespace (or fails the test), checking the host's namespace has no such mount.
# Sets OAK_RUNNER (the job, for wait), OAK_BUILD_PID (the tool itself, for kill) and
# OAK_MOUNT_HOLDER; the build's output goes to OUT and ERR.
oak_build_until_mounted() { # WORK RECIPE OUT ERR
  local work=$1 recipe=$2 out=$3 err=$4 pidfile=$4.pid
  rm -f "$pidfile"
  oak_as_user bash -c 'echo $$ > "$1"; shift; exec "$@"' _ "$pidfile" "$OAKRUNE" build --work-dir "$work" "$recipe" \
    > "$out" 2> "$err" &
  OAK_RUNNER=$!
  OAK_MOUNT_HOLDER=
  for _ in $(seq 1 1200); do
    OAK_MOUNT_HOLDER=$(oak_mount_holder "$work") && break
    kill -0 "$OAK_RUNNER" 2> /dev/null || break
    sleep 0.05
  done
  [ -n "$OAK_MOUNT_HOLDER" ] || { wait "$OAK_RUNNER" || true; tail -20 "$err"; fail "the image was never mounted"; }
  if findmnt -n "$work/mount" > /dev/null 2>&1; then fail "the image's mount is visible in the host's mount namespace"; fi
  OAK_BUILD_PID=$(cat "$pidfile")
  rm -f "$pidfile"
}

assert_not_contains() { # HAYSTACK NEEDLE [MSG]
  case "$1" in
    *"$2"*) fail "${3:-text holds an unexpected part}: [$2] in [$1]" ;;
  esac
}

assert_file() { # PATH [MSG]
  [ -f "$1" ] || fail "${2:-file missing}: $1"
}

# Prints a fresh, empty work directory /tmp/oak-e2e-NAME owned by the test
# user; an old one (partly root-owned after a build) is removed first, after
# releasing any mount or loop device a broken run left in it. Two runs at the
# same time need different OAK_E2E_WORK_PREFIX values (default /tmp/oak-e2e-).
oak_workdir() {
  local name=$1 dir
  case "$name" in ''|*/*|.|..) fail "oak_workdir: bad name [$name]" ;; esac
  dir=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}$name
  oak_release_leftovers "$dir"
  sudo rm -rf --one-file-system "$dir"
  mkdir -p "$dir"
  chown "$OAK_E2E_USER": "$dir"
  printf '%s\n' "$dir"
}

# Copies a recipe into DIR (owned by the test user) with its base image set to
# the local registry's image; prints the copy's path.
oak_recipe() { # RECIPE DIR
  local src=$1 dir=$2 dst
  dst=$dir/$(basename "$src")
  sed "s|^base-image:.*|base-image: $OAK_E2E_IMAGE|" "$src" >"$dst"
  chown "$OAK_E2E_USER": "$dst"
  printf '%s\n' "$dst"
}

# Writes a recipe to FILE, owned by the test user: its NAME, the base image BASE
# (default the e2e image), the stage items read from standard input, and a raw
# image as its output.
oak_write_recipe() { # FILE NAME [BASE] <STAGES
  {
    printf 'name: %s\nbase-image: %s\nstages:\n' "$2" "${3:-$OAK_E2E_IMAGE}"
    cat
    printf 'output:\n  formats: [raw]\n'
  } >"$1"
  chown "$OAK_E2E_USER" "$1"
}

# The sources stage item that points APT at the e2e mirror, main only.
oak_sources_stage() {
  printf '  - type: org.millrace.debian.sources\n    options:\n      mirror: %s\n      components: [main]\n' \
    "$OAK_E2E_MIRROR"
}

# A stage item that fails at once, before it touches anything (the OSTree
# repository may not leave the work directory): a build stops right there.
oak_stop_stage() {
  printf '  - type: org.millrace.debian.ostree\n    options:\n      ostree_repo: ../stop\n'
}

# Lists every entry of TREE into OUT, sorted: path, type, owners, mode, size, link
# count and link target. Directory sizes depend on the history of the directory,
# not on its contents, so they are left out.
oak_tree_listing() { # TREE OUT
  (cd "$1" && sudo find . \( -type d -printf '%p d %U %G %m %n\n' \) -o -printf '%p %y %U %G %m %s %n %l\n') |
    LC_ALL=C sort >"$2"
}

# Unmounts what an earlier, broken run left mounted below WORKDIR (deepest
# first) and detaches loop devices backed by files there, so removing the
# directory never reaches into a mounted tree.
oak_release_leftovers() { # WORKDIR
  local dir m l
  dir=$(realpath -m "$1")
  while read -r m; do
    [ -n "$m" ] || continue
    note "unmounting leftover $m"
    sudo umount -l "$m" || true
  done < <(_oak_mounts_below "$dir" | sort -r)
  while read -r l; do
    [ -n "$l" ] || continue
    note "detaching leftover $l"
    sudo losetup -d "$l" || true
  done < <(_oak_loops_below "$dir" | awk '{ print $1 }')
}

_oak_mounts_below() {
  awk -v d="$1" '{ t = $5; gsub(/\\040/, " ", t) } t == d || index(t, d "/") == 1 { print t }' \
    /proc/self/mountinfo
}

_oak_loops_below() {
  losetup -l -n -O NAME,BACK-FILE 2>/dev/null |
    awk -v d="$1" '{ n = $1; $1 = ""; sub(/^ /, ""); if ($0 == d || index($0, d "/") == 1) print n " (" $0 ")" }'
}

# Fails when a mount below WORKDIR remains or a loop device is still backed by
# a file under WORKDIR.
check_no_leftovers() { # WORKDIR
  local dir=$1 mounts loops
  dir=$(realpath -m "$dir")
  mounts=$(_oak_mounts_below "$dir")
  [ -z "$mounts" ] || fail "mounts left below $dir: $(tr "\n" " " <<<"$mounts")"
  # The kernel finishes a detach once the device's last opener lets go, and a
  # build running beside this one may be reading the device list just then.
  local i
  for i in $(seq 1 20); do
    loops=$(_oak_loops_below "$dir")
    [ -n "$loops" ] || break
    sleep 0.25
  done
  [ -z "$loops" ] || fail "loop devices left for $dir: $(tr "\n" " " <<<"$loops")"
}
