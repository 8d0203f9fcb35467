#!/usr/bin/env bash
# Brings up the real environment the end-to-end tests build against, all on
# loopback: a test user with passwordless sudo and rootless podman, a Debian
# trixie base image made from the host's mirror, a registry serving it on
# 127.0.0.1:5000 and apt-cacher-ng on 127.0.0.1:3142. Writes the facts tests
# need to /tmp/oakrune-e2e.env. Safe to run again: what is up stays up, and the
# base image and package cache are kept between runs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"
rerun_as_root "$@"

user=${OAK_E2E_USER:-oaktest}
# A second user with subordinate ids and no sudo rights at all: builds without root.
nosudo_user=${OAK_E2E_NOSUDO_USER:-oaknosudo}
registry_addr=127.0.0.1:5000
acng_port=3142
image="$registry_addr/debian:trixie"
cache=/var/cache/oakrune-e2e
data=/var/lib/oakrune-e2e
state=/run/oakrune-e2e
env_file=/tmp/oakrune-e2e.env
base_tar="$cache/debian-trixie-minbase.tar"
# The arm64 base: its own archive and tag, so the amd64 image stays as it is.
arm64_image="$registry_addr/debian:trixie-arm64"
arm64_base_tar="$cache/debian-trixie-arm64-minbase.tar"

started=$(date +%s)
mirror=$(host_mirror) || die "no Debian mirror found in the host's APT sources"
mirror_https=$(host_mirror_https)
mkdir -p "$cache" "$data" "$state"
chmod 0755 "$cache" "$data" "$state"

wait_for() {
  local what=$1 seconds=$2
  shift 2
  local i
  for ((i = 0; i < seconds * 4; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.25
  done
  die "$what did not come up within $seconds s"
}

setup_user() {
  if ! id "$user" >/dev/null 2>&1; then
    log "creating user $user"
    useradd -m -s /bin/bash "$user"
  fi
  # Rootless podman needs subordinate id ranges; useradd normally adds them.
  if ! grep -q "^$user:" /etc/subuid || ! grep -q "^$user:" /etc/subgid; then
    local start=$((100000 + $(id -u "$user") * 65536))
    grep -q "^$user:" /etc/subuid || usermod --add-subuids "$start-$((start + 65535))" "$user"
    grep -q "^$user:" /etc/subgid || usermod --add-subgids "$start-$((start + 65535))" "$user"
  fi
  local sudoers=/etc/sudoers.d/oakrune-test tmp
  tmp=$(mktemp)
  printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\n' "$user" >"$tmp"
  if ! cmp -s "$tmp" "$sudoers" 2>/dev/null; then
    visudo -cf "$tmp" >/dev/null || die "sudoers entry for $user does not check"
    install -m 0440 -o root -g root "$tmp" "$sudoers"
  fi
  rm -f "$tmp"
}

setup_nosudo_user() {
  if ! id "$nosudo_user" >/dev/null 2>&1; then
    log "creating user $nosudo_user (no sudo)"
    useradd -m -s /bin/bash "$nosudo_user"
  fi
  if ! grep -q "^$nosudo_user:" /etc/subuid || ! grep -q "^$nosudo_user:" /etc/subgid; then
    local start=$((100000 + $(id -u "$nosudo_user") * 65536))
    grep -q "^$nosudo_user:" /etc/subuid || usermod --add-subuids "$start-$((start + 65535))" "$nosudo_user"
    grep -q "^$nosudo_user:" /etc/subgid || usermod --add-subgids "$start-$((start + 65535))" "$nosudo_user"
  fi
  # No rule may give it sudo, whatever an earlier set-up left.
  if runuser -u "$nosudo_user" -- sudo -n true 2>/dev/null; then
    die "$nosudo_user can use sudo: remove its rule from /etc/sudoers.d"
  fi
}

as_user() {
  (cd / && runuser -u "$user" -- env HOME="$(getent passwd "$user" | cut -d: -f6)" "$@")
}

# Each test user's rootless podman pause process, started now, before any build
# mounts an image: one started later copies the host's mounts of that moment into
# its own namespace and keeps a build's image mount, and so its loop device, for as
# long as it lives. Stopped by e2e-down.sh.
start_pause_processes() {
  local u
  for u in "$user" "$nosudo_user"; do
    (cd / && runuser -u "$u" -- env HOME="$(getent passwd "$u" | cut -d: -f6)" podman unshare true) ||
      die "rootless podman does not start for $u"
  done
}

# Makes the trixie minbase archive for ARCH at OUT with mmdebstrap, once (kept
# between runs unless OAK_E2E_REFRESH_BASE is set).
make_base_tar() { # ARCH OUT
  local arch=$1 out=$2 tmp="$2.tmp" list
  if [ -s "$out" ] && [ -z "${OAK_E2E_REFRESH_BASE:-}" ]; then
    log "$arch base image archive cached: $out"
    return
  fi
  log "making the trixie $arch base image with mmdebstrap"
  rm -f "$tmp"
  mmdebstrap --arch="$arch" --variant=minbase --format=tar trixie "$tmp" "$mirror"
  # Device nodes in ./dev cannot be committed to OSTree and are not needed:
  # the sandbox gives the image's programs a minimal /dev of its own.
  list=$(mktemp)
  tar -tvf "$tmp" | awk '$1 ~ /^[cb]/ { print $NF }' >"$list"
  if [ -s "$list" ]; then
    tar --delete -f "$tmp" -T "$list"
  fi
  rm -f "$list"
  chmod 0644 "$tmp"
  mv "$tmp" "$out"
}

start_registry() {
  local pidfile="$state/registry.pid" config="$state/registry.yml"
  if pid_running "$pidfile" docker-registry && curl -sf "http://$registry_addr/v2/" >/dev/null; then
    log "registry already running on $registry_addr"
  elif curl -sf "http://$registry_addr/v2/" >/dev/null; then
    log "a registry already answers on $registry_addr; using it"
  else
    log "starting the registry on $registry_addr"
    mkdir -p "$data/registry"
    cat >"$config" <<CONF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $data/registry
  delete:
    enabled: true
http:
  addr: $registry_addr
CONF
    setsid /usr/bin/docker-registry serve "$config" </dev/null >"$state/registry.log" 2>&1 &
    echo $! >"$pidfile"
    wait_for "the registry (log: $state/registry.log)" 30 curl -sf "http://$registry_addr/v2/"
  fi
  mkdir -p /etc/containers/registries.conf.d
  cat >/etc/containers/registries.conf.d/50-oakrune-e2e.conf <<CONF
# The end-to-end registry on loopback speaks plain HTTP.
[[registry]]
location = "$registry_addr"
insecure = true
CONF
}

registry_has_image() { # TAG
  curl -sf -o /dev/null \
    -H 'Accept: application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json' \
    "http://$registry_addr/v2/debian/manifests/$1"
}

# Imports the archive TAR as IMAGE (architecture ARCH in its config) and pushes it
# to the registry as debian:TAG.
publish_image() { # ARCH TAR IMAGE TAG
  local arch=$1 tar=$2 ref=$3 tag=$4
  if registry_has_image "$tag" && [ -z "${OAK_E2E_REFRESH_BASE:-}" ]; then
    log "registry already has $ref"
    return
  fi
  log "importing and pushing $ref as $user"
  as_user podman import --arch "$arch" --change 'CMD ["/bin/bash"]' "$tar" "$ref" >/dev/null
  as_user podman push --tls-verify=false "$ref"
  registry_has_image "$tag" || die "push of $ref did not reach the registry"
}

# arm64 programs run through qemu-user: binfmt_misc mounted and the aarch64
# interpreter registered with its flags (F: opened now, so it works in a sandbox).
setup_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  [ -e "$conf" ] || die "$conf is missing: install qemu-user-static (scripts/setup.sh)"
  if [ ! -e "$dir/register" ]; then
    log "mounting binfmt_misc"
    mount -t binfmt_misc binfmt_misc "$dir"
  fi
  if [ ! -e "$dir/qemu-aarch64" ]; then
    log "registering the aarch64 interpreter"
    sed -n 's/^\(:qemu-aarch64:.*\)$/\1/p' "$conf" >"$dir/register"
  fi
  grep -q '^flags: .*F' "$dir/qemu-aarch64" || die "the aarch64 interpreter is registered without the F flag"
}

start_apt_cacher() {
  local run="$state/acng" conf="$state/acng-conf" pidfile="$state/acng.pid"
  local url="http://127.0.0.1:$acng_port"
  if pid_running "$pidfile" apt-cacher-ng && curl -s --connect-timeout 5 --max-time 10 "$url" >/dev/null; then
    log "apt-cacher-ng already running on 127.0.0.1:$acng_port"
    return
  fi
  if curl -s --connect-timeout 5 --max-time 10 "$url" >/dev/null; then
    log "something already answers on 127.0.0.1:$acng_port; using it"
    return
  fi
  log "starting apt-cacher-ng on 127.0.0.1:$acng_port"
  rm -rf "$conf"
  mkdir -p "$conf" "$run" "$state/acng-log" "$cache/apt-cacher-ng"
  cp -a /etc/apt-cacher-ng/. "$conf/"
  # The stock backend list is empty and falls back to a host that does not
  # resolve here; the host's own mirror is the only one reachable.
  printf '%s/\n' "$mirror" >"$conf/backends_debian"
  chown apt-cacher-ng:apt-cacher-ng "$run" "$state/acng-log" "$cache/apt-cacher-ng"
  rm -f "$run/pid" "$run/socket"
  setsid runuser -u apt-cacher-ng -- /usr/sbin/apt-cacher-ng -c "$conf" ForeGround=1 \
    BindAddress=127.0.0.1 Port="$acng_port" "AllowUserPorts=80 443" \
    CacheDir="$cache/apt-cacher-ng" LogDir="$state/acng-log" \
    PidFile="$run/pid" SocketPath="$run/socket" </dev/null >"$state/acng.log" 2>&1 &
  echo $! >"$pidfile"
  wait_for "apt-cacher-ng (log: $state/acng.log)" 30 curl -s --connect-timeout 5 --max-time 10 "$url"
}

write_env() {
  local tmp
  tmp=$(mktemp /tmp/oakrune-e2e.env.XXXXXX)
  cat >"$tmp" <<ENV
OAK_E2E_USER=$user
OAK_E2E_NOSUDO_USER=$nosudo_user
OAK_E2E_REGISTRY=$registry_addr
OAK_E2E_IMAGE=$image
APT_CACHER_NG_URL=http://127.0.0.1:$acng_port
OAK_E2E_MIRROR=$mirror_https
OAK_E2E_BASE_TAR=$base_tar
OAK_E2E_ARM64_IMAGE=$arm64_image
ENV
  chmod 0644 "$tmp"
  mv "$tmp" "$env_file"
}

setup_user
# The integration tests only need the ordinary user.
[ "${1:-}" != "--user-only" ] || exit 0
setup_nosudo_user
start_pause_processes
make_base_tar amd64 "$base_tar"
start_registry
publish_image amd64 "$base_tar" "$image" trixie
setup_binfmt
make_base_tar arm64 "$arm64_base_tar"
publish_image arm64 "$arm64_base_tar" "$arm64_image" trixie-arm64
start_apt_cacher
write_env
log "e2e environment up in $(($(date +%s) - started)) s (facts in $env_file)"
