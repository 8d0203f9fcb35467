# shellcheck shell=bash
# Shared helpers for the scripts in this directory; sourced, not run.

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# Runs the calling script again as root through sudo, its environment kept, unless
# it is root already. Called as `rerun_as_root "$@"`.
rerun_as_root() {
  [ "$(id -u)" -eq 0 ] || exec sudo -E bash "$0" "$@"
}

# True when the PID in FILE is alive and its command line mentions WORD, so a
# stale PID file reused by another process is not mistaken for our service.
pid_running() { # FILE WORD
  local file=$1 word=$2 pid
  [ -s "$file" ] || return 1
  pid=$(cat "$file")
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$word"
}

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Prints the Debian mirror of the host's own APT sources (the first URI that
# ends in /debian), with the scheme the host uses. The mirror is read at run
# time so that no host name is ever written into the repository.
host_mirror() {
  local uri=""
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' \
      /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -r /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\/.*\/debian\/?$/) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || return 1
  printf '%s\n' "${uri%/}"
}

# The same mirror in https form, as the sources stage expects it.
host_mirror_https() {
  local m
  m=$(host_mirror) || return 1
  printf '%s\n' "${m/#http:\/\//https://}"
}
