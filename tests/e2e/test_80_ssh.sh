#!/bin/bash
# e2e-weight: 9 (longest first when scripts run side by side)
# Reaching a built machine over the network: the server recipe (its copy here
# carries a key pair made for this run and no password) is built as the
# ordinary user, booted twice under QEMU with user networking that only
# forwards a loopback port to the guest's SSH server, and logged into with the
# key: host name, DHCP address, passwordless sudo, a locked password, and host
# keys that differ between the two boots of one image, made with no ordering cycle.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

work=$(oak_workdir ssh)
jobdir=$(oak_workdir ssh-job)
key=$jobdir/id_ed25519
ssh-keygen -q -t ed25519 -N '' -C oak-e2e -f "$key"
chown root: "$key"
chmod 0600 "$key"
pub=$(cat "$key.pub")
recipe=$(oak_recipe "$OAK_REPO/recipes/server.yml" "$jobdir")
grep -q 'example-key-replace-me' "$recipe" || fail "server recipe has no example key to replace"
# The example key line is replaced by the test key; the password goes, so the
# key is the only way in.
sed -i -e "s|- ssh-ed25519 .* example-key-replace-me|- $pub|" -e '/^ *password: /d' "$recipe"

start=$(date +%s)
if ! oak_as_user "$OAKRUNE" build --work-dir "$work" "$recipe" > "$jobdir/build.out" 2> "$jobdir/build.err"; then
  tail -40 "$jobdir/build.err"
  fail "server recipe did not build"
fi
echo "build: $(( $(date +%s) - start )) s"
image=$work/output/server.img
assert_file "$image"
check_no_leftovers "$work"
left=$(sudo find "$work/rootfs/etc/ssh" -maxdepth 1 -name 'ssh_host_*' | wc -l)
assert_eq 0 "$left" "host keys left in the tree"
pass "server recipe built; no SSH host keys in the image"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

declare -a qemu_pids=()
stop_all() {
  local p
  for p in "${qemu_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${qemu_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT

# Boots the image (changes discarded); restrict=on keeps every guest packet on
# the host, only the forwarded port reaches in. One CPU: under TCG a guest of several
# CPUs can oops while its kernel patches its own text.
boot() { # PORT LOG
  qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -display none -serial "file:$2" -no-reboot -snapshot \
    -drive "file=$image,format=raw,if=ide" \
    -nic "user,model=virtio-net-pci,restrict=on,hostfwd=tcp:127.0.0.1:$1-:22" >/dev/null 2>&1 &
  qemu_pids+=($!)
}

# Prints the guest's ed25519 host key once its SSH server answers.
host_key() { # PORT LOG
  local deadline=$(( $(date +%s) + ${OAK_E2E_BOOT_TIMEOUT:-420} )) k
  while [ "$(date +%s)" -lt "$deadline" ]; do
    k=$(ssh-keyscan -T 5 -t ed25519 -p "$1" 127.0.0.1 2>/dev/null | awk '{ print $3 }' | head -1)
    if [ -n "$k" ]; then printf '%s\n' "$k"; return 0; fi
    sleep 5
  done
  tail -40 "$2" >&2
  return 1
}

port1=$(free_port)
boot "$port1" "$jobdir/boot1.log"
sleep 1
port2=$(free_port)
boot "$port2" "$jobdir/boot2.log"
boot_start=$(date +%s)
key1=$(host_key "$port1" "$jobdir/boot1.log") || fail "first boot: no SSH server answered"
echo "first boot: sshd after $(( $(date +%s) - boot_start )) s"
key2=$(host_key "$port2" "$jobdir/boot2.log") || fail "second boot: no SSH server answered"
[ "$key1" != "$key2" ] || fail "two boots of one image presented the same host key"
pass "each boot of the image makes its own SSH host key"

on_guest() { # COMMAND...
  ssh -i "$key" -p "$port1" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    -o ConnectTimeout=20 -o LogLevel=ERROR admin@127.0.0.1 "$@"
}
assert_eq oak-server "$(on_guest hostname)" "host name"
addrs=$(on_guest ip -4 -o addr show)
echo "$addrs"
grep -Eq '^[0-9]+: (en|eth)[a-z0-9]* +inet 10\.0\.2\.[0-9]+/' <<<"$addrs" || fail "no DHCP address on the virtio interface"
on_guest sudo -n true || fail "sudo -n true refused"
status=$(on_guest sudo -n passwd -S admin)
assert_contains "$status" "admin L" "password logins locked"
pass "logged in with the key: host name oak-server, DHCP address, passwordless sudo, locked password"

# The host key unit runs before sshd with no ordering cycle (systemd would break one
# at boot by dropping a job, and say so in the journal).
journal=$(on_guest sudo -n journalctl -b --no-pager -q -o cat) || fail "no journal of the boot"
[ -n "$journal" ] || fail "the boot's journal is empty"
if grep -i -B2 -A4 'ordering cycle' <<<"$journal"; then fail "the boot found an ordering cycle"; fi
assert_eq active "$(on_guest systemctl is-active oakrune-ssh-keygen.service)" "host key unit"
pass "the boot's journal has no ordering cycle; the host key unit ran"
