#!/bin/bash
# e2e-weight: 2 (longest first when scripts run side by side)
# What a build keeps is out of every other user's reach. A base image ships a
# setuid-root program and a world-writable device node; a sudo build of it pushes
# its stage cache entry to the registry, a userns build restores that entry, and
# while the first one's image is mounted and after both, a second ordinary user can
# neither list, read nor run anything in their work directories or stage caches.
# A registry entry whose archive holds a device node is refused as damaged.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

other=${OAK_E2E_NOSUDO_USER:-oaknosudo}
id "$other" >/dev/null 2>&1 || fail "user $other missing: run scripts/e2e-up.sh"
prefix=${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}
name=$(basename "$prefix")
stage=$(oak_workdir private-stage)
jobdir=$(oak_workdir private-job)
work_s=$(oak_workdir private-sudo)
work_u=$(oak_workdir private-userns)
work_f=$(oak_workdir private-forged)
chmod 0755 "$jobdir"
ref=$OAK_E2E_REGISTRY/${name}private/run-$(date +%s)-$$
forged_ref=$ref-forged
base_ref=$OAK_E2E_REGISTRY/${name}private-base:1
storage=$(sed -n 's/^ *rootdirectory: *//p' /run/oakrune-e2e/registry.yml)
cleanup() {
  sudo rm -rf --one-file-system "$stage" "$jobdir" "$work_s" "$work_u" "$work_f"
  # The tags go; blobs stay for the registry's own garbage collection.
  if [ -n "$storage" ]; then
    rm -rf "$storage/docker/registry/v2/repositories/${ref#*/}" "$storage/docker/registry/v2/repositories/${forged_ref#*/}"
  fi
  sudo rm -rf --one-file-system "$OAK_E2E_CACHE_HOME"
}
trap cleanup EXIT

# The registry client reads no auth file of the host's: a root podman run on this
# machine leaves /run/containers closed to users, where the default one lies.
auth=$jobdir/auth.json
echo '{}' > "$auth"
chown "$OAK_E2E_USER": "$auth"
chmod 0600 "$auth"
reg() { oak_as_user env REGISTRY_AUTH_FILE="$auth" "$@"; }

# The hostile base: the e2e base plus a setuid-root copy of id and a crw-rw-rw- node.
tree=$stage/tree
mkdir -p "$tree"
tar --numeric-owner -xf "$OAK_E2E_BASE_TAR" -C "$tree"
install -m 4755 -o 0 -g 0 "$tree/usr/bin/id" "$tree/suidprobe"
mknod -m 0666 "$tree/dev/oaknull" c 1 3
tar --numeric-owner -cf "$stage/base.tar" -C "$tree" .
rm -rf --one-file-system "$tree"
chmod 0644 "$stage/base.tar"
oak_as_user podman import --change 'CMD ["/bin/bash"]' "$stage/base.tar" "$base_ref" >/dev/null
oak_as_user podman push -q --tls-verify=false "$base_ref" >/dev/null
oak_write_recipe "$jobdir/private.yml" private "$base_ref" <<YAML
  - type: org.millrace.debian.timezone
    options:
      timezone: UTC
YAML
chmod 0644 "$jobdir/private.yml"

# Fails unless the other user is refused every way into PATH.
unreachable() { # PATH WHAT
  local path=$1 what=$2
  if runuser -u "$other" -- ls "$path" >/dev/null 2>&1; then fail "$other can list $what ($path)"; fi
  if runuser -u "$other" -- head -c 1 "$path" >/dev/null 2>&1; then fail "$other can read $what ($path)"; fi
}
unrunnable() { # PATH
  local out
  if out=$(runuser -u "$other" -- "$1" 2>&1); then fail "$other ran $1: $out"; fi
  assert_contains "$out" "Permission denied" "$other running $1"
}
# Every way in a work directory: the directory, the tree, the setuid program, the
# device node, the shadow file, the image and the stage cache.
private_checks() { # WORK CACHE
  local work=$1 cache=$2 mode
  mode=$(stat -c '%a %U' "$work")
  assert_eq "700 $OAK_E2E_USER" "$mode" "mode and owner of $work"
  for p in "$work" "$work/rootfs" "$work/rootfs/etc/shadow" "$work/rootfs/dev/oaknull" "$work/output" \
    "$work/output/private.img" "$work/stages" "$cache" "$cache/v3"; do
    unreachable "$p" "the build's files"
  done
  unrunnable "$work/rootfs/suidprobe"
  local v3
  v3=$(stat -c '%a' "$cache/v3")
  assert_eq 700 "$v3" "mode of the stage cache's entries"
}

# 1. The sudo build: checked while its image is mounted, then once it is done.
cache_s=$jobdir/xdg-s
mkdir -p "$cache_s" && chown "$OAK_E2E_USER": "$cache_s"
OAK_E2E_CACHE_HOME=$cache_s oak_build_until_mounted "$work_s" "$jobdir/private.yml" "$jobdir/s.out" "$jobdir/s.err"
unreachable "$work_s/mount" "the mounted image"
unreachable "$work_s/mount/etc/shadow" "the mounted image"
unrunnable "$work_s/mount/suidprobe"
wait "$OAK_RUNNER" || { tail -30 "$jobdir/s.err"; fail "the sudo build failed"; }
check_no_leftovers "$work_s"
pass "while the image was mounted, $other could reach nothing of it"
# Built again with the cache pushed to the registry (the tree is kept, the image made again).
reg env XDG_CACHE_HOME="$cache_s" "$OAKRUNE" --privilege sudo build --work-dir "$work_s" --cache-to "$ref" \
  "$jobdir/private.yml" >"$jobdir/s2.out" 2>"$jobdir/s2.err" || { tail -30 "$jobdir/s2.err"; fail "the sudo rebuild failed"; }
assert_eq 1 "$(grep -c "Work directory $work_s was mode 0755: made it 0700" "$jobdir/s.err" || true)" \
  "one notice when the work directory is made private"
if grep -q "was mode" "$jobdir/s2.err"; then fail "the notice came again: $(grep "was mode" "$jobdir/s2.err")"; fi
sudo test -u "$work_s/rootfs/suidprobe" || fail "the tree lost the setuid bit"
if sudo test -c "$work_s/rootfs/dev/oaknull"; then
  note "the base image's device node reached the sudo tree"
  assert_contains "$(cat "$jobdir/s2.err")" "not stored: the tree holds the device node ./dev/oaknull"
else
  # A rootless podman stores no device node of a layer: the user's own export lacks it.
  note "the user's rootless podman left the base image's device node out"
fi
assert_eq 1 "$(grep -c 'Stage cache: pushed stage 1' "$jobdir/s2.err" || true)" "the sudo build pushes its entry"
private_checks "$work_s" "$cache_s/oakrune"
pass "sudo build: $other can list, read or run nothing of the work directory or the stage cache"

# 2. The userns build restores the entry (setuid program included) from the registry.
cache_u=$jobdir/xdg-u
mkdir -p "$cache_u" && chown "$OAK_E2E_USER": "$cache_u"
reg env XDG_CACHE_HOME="$cache_u" "$OAKRUNE" --privilege userns build --work-dir "$work_u" --cache-from "$ref" \
  "$jobdir/private.yml" >"$jobdir/u.out" 2>"$jobdir/u.err" || { tail -30 "$jobdir/u.err"; fail "the userns build failed"; }
assert_eq 1 "$(grep -c 'restored from cache' "$jobdir/u.err" || true)" "the userns build restores the registry's entry"
sudo test -u "$work_u/rootfs/suidprobe" || fail "the restored tree lost the setuid bit"
private_checks "$work_u" "$cache_u/oakrune"
pass "userns build from the registry: $other can list, read or run nothing of it"

# 3. The entry again, its archive replaced by one with a device node, every digest,
# size and checksum made to match: refused as damaged, the stage built.
key=$(reg skopeo list-tags "docker://$ref" | jq -r '.Tags[0]')
[ "${#key}" = 64 ] || fail "no key in $ref: [$key]"
layout=$stage/layout
reg skopeo copy --quiet "docker://$ref:$key" "oci:$layout:$key"
planted=$stage/planted
mkdir -p "$planted/proc" "$planted/dev"
mknod -m 0666 "$planted/dev/oakmem" c 1 3
tar --numeric-owner --blocking-factor=2048 --listed-incremental="$stage/forged.snar" -cf "$stage/forged.tar" -C "$planted" .
cc -O2 -x c -o "$stage/xxh128" - -lxxhash <<'C'
#include <stdio.h>
#include <xxhash.h>
int main(int argc, char** argv) {
  FILE* f = fopen(argv[1], "rb");
  XXH3_state_t* s = XXH3_createState();
  static char buf[1 << 16];
  size_t n;
  if (!f || !s || XXH3_128bits_reset(s) != XXH_OK) return 1;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) XXH3_128bits_update(s, buf, n);
  XXH128_hash_t h = XXH3_128bits_digest(s);
  printf("%016llx%016llx\n", (unsigned long long)h.high64, (unsigned long long)h.low64);
  return 0;
}
C
/usr/bin/python3 - "$layout" "$key" "$stage/forged.tar" "$("$stage/xxh128" "$stage/forged.tar")" <<'PY'
import hashlib, json, os, shutil, sys
layout, key, archive, xxh = sys.argv[1:]
def blob(digest): return os.path.join(layout, "blobs", "sha256", digest.split(":")[1])
def put(data):
    digest = "sha256:" + hashlib.sha256(data).hexdigest()
    open(blob(digest), "wb").write(data)
    return digest, len(data)
index = json.load(open(os.path.join(layout, "index.json")))
desc = next(d for d in index["manifests"] if d["annotations"]["org.opencontainers.image.ref.name"] == key)
manifest = json.load(open(blob(desc["digest"])))
data = open(archive, "rb").read()
digest, size = put(data)
manifest["layers"][0].update(digest=digest, size=size)
manifest["annotations"].update({"org.oakrune.cache.xxh128": xxh, "org.oakrune.cache.size": str(size)})
config = json.load(open(blob(manifest["config"]["digest"])))
config.update(size=size, xxh128=xxh)
manifest["config"]["digest"], manifest["config"]["size"] = put(json.dumps(config).encode())
desc["digest"], desc["size"] = put(json.dumps(manifest).encode())
json.dump(index, open(os.path.join(layout, "index.json"), "w"))
PY
chown -R "$OAK_E2E_USER": "$layout"
reg skopeo copy --quiet --preserve-digests "oci:$layout:$key" "docker://$forged_ref:$key"
cache_f=$jobdir/xdg-f
mkdir -p "$cache_f" && chown "$OAK_E2E_USER": "$cache_f"
reg env XDG_CACHE_HOME="$cache_f" "$OAKRUNE" build --work-dir "$work_f" --cache-from "$forged_ref" \
  "$jobdir/private.yml" >"$jobdir/f.out" 2>"$jobdir/f.err" || { tail -30 "$jobdir/f.err"; fail "the build beside the forged entry failed"; }
assert_eq 1 "$(grep -c "stage cache: entry $key from $forged_ref is damaged, building the stage" "$jobdir/f.err" || true)" \
  "one warning for the entry with a device node"
assert_contains "$(cat "$jobdir/f.err")" "the archive holds the device node ./dev/oakmem"
assert_contains "$(cat "$jobdir/f.err")" "Executing stage 1/1: org.millrace.debian.timezone"
if sudo test -e "$work_f/rootfs/dev/oakmem"; then fail "the forged entry's device node was made"; fi
pass "a registry entry with a device node (digests and checksum sound) is refused as damaged, the stage built"
