#!/usr/bin/env bash
# Stops what scripts/e2e-up.sh started: the registry, apt-cacher-ng and the
# test user's rootless podman pause process. Caches, the base image archive,
# the registry's storage and the test user stay, so the next e2e-up is fast.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"
rerun_as_root "$@"

user=${OAK_E2E_USER:-oaktest}
state=/run/oakrune-e2e

# Stops the process whose PID is in FILE (and its process group, which setsid
# gave it) when its command line mentions WORD, then removes the file.
stop_pidfile() {
  local file=$1 word=$2 pid i
  [ -s "$file" ] || return 0
  if pid_running "$file" "$word"; then
    pid=$(cat "$file")
    log "stopping $word (pid $pid)"
    if [ "$(ps -o pgid= -p "$pid" | tr -d ' ')" = "$pid" ]; then
      kill -TERM -- "-$pid" 2>/dev/null || true
    else
      kill -TERM "$pid" 2>/dev/null || true
    fi
    for ((i = 0; i < 40; i++)); do
      [ -e "/proc/$pid" ] || break
      sleep 0.25
    done
    if [ -e "/proc/$pid" ]; then
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$file"
}

stop_pidfile "$state/registry.pid" docker-registry
stop_pidfile "$state/acng.pid" apt-cacher-ng

for u in "$user" "${OAK_E2E_NOSUDO_USER:-oaknosudo}"; do
  uid=$(id -u "$u" 2>/dev/null) || continue
  pause="/tmp/podman-run-$uid/libpod/tmp/pause.pid"
  if [ -s "$pause" ]; then
    pid=$(cat "$pause")
    if [ -r "/proc/$pid/cmdline" ] && [ "$(stat -c %u "/proc/$pid")" = "$uid" ]; then
      log "stopping the rootless podman pause process of $u (pid $pid)"
      kill -TERM "$pid" 2>/dev/null || true
    fi
  fi
done
log "e2e environment down"
