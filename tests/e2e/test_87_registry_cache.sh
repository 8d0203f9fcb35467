#!/bin/bash
# Two runners share the stage cache through the loopback registry. Runner A, with
# a cache directory of its own, builds the minimal recipe and pushes every entry
# (--cache-to). Runner B, with an empty cache and another work directory, builds
# with --cache-from: every stage comes from the registry (no stage runs, the base
# image is not unpacked) and its tree lists exactly like A's. Then one blob in the
# registry is damaged: runner C warns once, rebuilds that stage, pushes a sound
# entry and makes a sound image. A registry that is down is one warning and the
# build goes on.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

jobdir=$(oak_workdir regcache-job)
work_a=$(oak_workdir regcache-a)
work_b=$(oak_workdir regcache-b)
work_c=$(oak_workdir regcache-c)
recipe=$(oak_recipe "$OAK_REPO/recipes/minimal.yml" "$jobdir")
# A repository of this run's own: entries of earlier runs must not answer for A's.
ref=$OAK_E2E_REGISTRY/oakcache-e2e/run-$(date +%s)-$$
down_ref=127.0.0.1:5010/oakcache-e2e
storage=$(sed -n 's/^ *rootdirectory: *//p' /run/oakrune-e2e/registry.yml)
cleanup() {
  sudo rm -rf --one-file-system "$work_a" "$work_b" "$work_c" "$jobdir"
  # The tags go; blobs stay for the registry's own garbage collection.
  [ -n "$storage" ] && rm -rf "$storage/docker/registry/v2/repositories/${ref#*/}"
  sudo rm -rf --one-file-system "$OAK_E2E_CACHE_HOME"
}
trap cleanup EXIT

build() { # NAME WORK OPTIONS...
  local name=$1 work=$2 cache=$jobdir/xdg-$1
  shift 2
  mkdir -p "$cache" && chown "$OAK_E2E_USER": "$cache"
  oak_as_user env XDG_CACHE_HOME="$cache" "$OAKRUNE" build --json --work-dir "$work" "$@" "$recipe" \
    >"$jobdir/$name.json" 2>"$jobdir/$name.err" ||
    { tail -30 "$jobdir/$name.err"; fail "build $name failed"; }
}

sources() { python3 -c 'import json,sys; print(" ".join(s.get("cache_source","-") for s in json.load(open(sys.argv[1]))["stage_timings"]))' "$1"; }

start=$(date +%s)
build a "$work_a" --cache-to "$ref"
t_a=$(( $(date +%s) - start ))
assert_eq 0 "$(grep -c 'restored from cache' "$jobdir/a.err" || true)" "runner A starts cold"
assert_eq 6 "$(grep -c 'Stage cache: pushed stage' "$jobdir/a.err" || true)" "runner A pushes every stage"
if grep -q 'stage cache:' "$jobdir/a.err"; then fail "runner A warned: $(grep 'stage cache:' "$jobdir/a.err" | head -2)"; fi
oak_tree_listing "$work_a/rootfs" "$jobdir/a.list"
pass "runner A built cold in $t_a s and pushed six entries to $ref"

listed=$(oak_as_user "$OAKRUNE" cache list --from "$ref")
assert_contains "$listed" "6 entries"
assert_contains "$listed" "6/6 org.millrace.debian.timezone"
pass "cache list --from shows the repository's six entries"

start=$(date +%s)
build b "$work_b" --cache-from "$ref"
t_b=$(( $(date +%s) - start ))
assert_eq 6 "$(grep -c 'restored from cache' "$jobdir/b.err" || true)" "every stage of B comes from the registry"
assert_eq "registry registry registry registry registry registry" "$(sources "$jobdir/b.json")" "cache_source of B's stages"
if grep -q 'Executing stage\|Extracting container\|apt-get' "$jobdir/b.err"; then
  fail "runner B ran a stage or unpacked the base image: $(grep 'Executing stage\|Extracting container\|apt-get' "$jobdir/b.err" | head -2)"
fi
image="$work_b/output/minimal.img"
assert_file "$image"
if head -c 64 "$image" | grep -q 'oakrune image:'; then fail "runner B fell back to the placeholder"; fi
oak_tree_listing "$work_b/rootfs" "$jobdir/b.list"
if ! diff "$jobdir/a.list" "$jobdir/b.list" >"$jobdir/list.diff"; then
  head -20 "$jobdir/list.diff"
  fail "runner B's tree differs from runner A's"
fi
check_no_leftovers "$work_b"
echo "runner A (cold, pushing): $t_a s, runner B (from the registry): $t_b s"
pass "runner B restored all six stages from the registry, same listing ($(grep -c . "$jobdir/a.list") lines)"

# The script's own client calls, as the user. Once root has used podman here,
# skopeo's default auth file is unreadable to the user: name the user's own, as
# the tool does.
user_skopeo() { oak_as_user env REGISTRY_AUTH_FILE="$OAK_E2E_HOME/.config/containers/auth.json" skopeo "$@"; }

# Damage one byte of the last stage's archive in the registry's storage, size kept.
key6=$(user_skopeo list-tags "docker://$ref" | python3 -c 'import json,sys; print("\n".join(json.load(sys.stdin)["Tags"]))' |
  grep "^$(printf '%s\n' "$listed" | awk '/6\/6 org.millrace.debian.timezone/ {print $1}')")
[ "$(printf '%s' "$key6" | wc -c)" = 64 ] || fail "no key for stage 6 in $ref: [$key6]"
digest=$(user_skopeo inspect --raw "docker://$ref:$key6" | python3 -c 'import json,sys; print(json.load(sys.stdin)["layers"][0]["digest"][7:])')
blob=$storage/docker/registry/v2/blobs/sha256/${digest:0:2}/$digest/data
assert_file "$blob"
printf 'X' | dd of="$blob" bs=1 seek=4096 conv=notrunc status=none

build c "$work_c" --cache-from "$ref" --cache-to "$ref"
warning="stage cache: entry $key6 from $ref is damaged, building the stage"
assert_eq 1 "$(grep -c "$warning" "$jobdir/c.err" || true)" "one warning for the damaged entry"
assert_eq 5 "$(grep -c 'restored from cache' "$jobdir/c.err" || true)" "stages 1-5 come from the registry"
assert_contains "$(cat "$jobdir/c.err")" "Executing stage 6/6: org.millrace.debian.timezone"
assert_eq "registry registry registry registry registry -" "$(sources "$jobdir/c.json")" "cache_source of C's stages"
if head -c 64 "$work_c/output/minimal.img" | grep -q 'oakrune image:'; then fail "runner C fell back to the placeholder"; fi
oak_tree_listing "$work_c/rootfs" "$jobdir/c.list"
diff -q "$jobdir/a.list" "$jobdir/c.list" >/dev/null || fail "runner C's tree differs from runner A's"
assert_eq 1 "$(grep -c 'Stage cache: pushed stage 6' "$jobdir/c.err" || true)" "runner C pushes a sound entry"
user_skopeo copy --quiet "docker://$ref:$key6" "oci:$jobdir/check:$key6" >/dev/null 2>&1 ||
  fail "the entry pushed in place of the damaged one does not pull"
pass "a damaged blob: one warning, the stage rebuilt, a sound image and a sound entry pushed"

# A registry that is down, read first and written: one warning, and the build goes
# on with the next repository and the local cache.
sudo rm -rf --one-file-system "$work_c" && work_c=$(oak_workdir regcache-c)
start=$(date +%s)
build d "$work_c" --cache-from "$down_ref" --cache-from "$ref" --cache-to "$down_ref"
assert_eq 1 "$(grep -c "stage cache: registry $down_ref cannot be reached, going on without it" "$jobdir/d.err" || true)" \
  "one warning for the registry that is down"
assert_eq 6 "$(grep -c 'restored from cache' "$jobdir/d.err" || true)" "the repository that answers still serves"
assert_file "$work_c/output/minimal.img"
echo "build with a registry down: $(( $(date +%s) - start )) s"
pass "a registry that is down is one warning and the build succeeds"
