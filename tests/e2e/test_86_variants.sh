#!/bin/bash
# e2e-weight: 9 (longest first when scripts run side by side)
# The fleet example recipe: its amd64 variants (server, cloud, debug) built in one run,
# side by side, as the ordinary user. The base's stages ran in one variant and the
# others restored them (the JSON says so per stage); each image boots to a login
# (server under SeaBIOS, debug and cloud's qcow2 under OVMF), the three side by side;
# `plan --json` lists the very keys the builds used. The arm64 variant is left to the
# arm64 script's machine, where an arm64 build already runs under emulation.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

work=$(oak_workdir variants)
jobdir=$(oak_workdir variants-job)
recipe=$jobdir/fleet.yml
cp "$OAK_REPO/recipes/fleet.yml" "$recipe"
chown "$OAK_E2E_USER" "$recipe"
sets=(--set "BASE_IMAGE=$OAK_E2E_IMAGE")

start=$SECONDS
if ! oak_as_user "$OAKRUNE" build --work-dir "$work" "${sets[@]}" --variant server --variant cloud --variant debug \
  --jobs 3 --json "$recipe" > "$jobdir/build.json" 2> "$jobdir/build.err"; then
  tail -60 "$jobdir/build.err"
  cat "$jobdir/build.json"
  fail "the fleet's amd64 variants did not build"
fi
echo "three variants side by side: $(( SECONDS - start )) s"

oak_as_user "$OAKRUNE" plan --json "${sets[@]}" --variant server --variant cloud --variant debug "$recipe" \
  > "$jobdir/plan.json" || fail "plan failed"

python3 - "$jobdir/build.json" "$jobdir/plan.json" "$work" <<'PY' || fail "the build's document or the plan is not as expected"
import json, os, sys
build = json.load(open(sys.argv[1]))
plan = json.load(open(sys.argv[2]))
work = sys.argv[3]
assert build["success"] is True and build["exit_code"] == 0 and build["failed_variants"] == [], build
variants = build["variants"]
assert sorted(variants) == ["cloud", "debug", "server"], sorted(variants)
want = {"server": ["fleet-server.img"], "cloud": ["fleet-cloud.qcow2", "fleet-cloud.vhd"], "debug": ["fleet-debug.img"]}
for name, entry in variants.items():
    assert entry["success"] is True and entry["variant"] == name, entry
    files = {os.path.basename(i["path"]): i for i in entry["images"]}
    for f in want[name]:
        assert f in files and files[f].get("sha256"), (name, f, sorted(files))
        assert files[f]["path"].startswith(f"{work}/variants/{name}/"), files[f]["path"]
# The six stages of the base ran in exactly one variant; the two others restored them.
for i in range(6):
    outcomes = sorted(v["stage_timings"][i]["outcome"] for v in variants.values())
    assert outcomes == ["ran", "restored", "restored"], (i + 1, outcomes)
    keys = {v["stage_timings"][i]["cache_key"] for v in variants.values()}
    assert len(keys) == 1, (i + 1, keys)
# The variants' own stages ran.
for name in ("cloud", "debug"):
    assert variants[name]["stage_timings"][6]["outcome"] == "ran", variants[name]["stage_timings"][6]
# The plan's keys are the build's, stage by stage.
planned = {image["variant"]: image for image in plan["images"]}
assert sorted(planned) == sorted(variants), sorted(planned)
for name, image in planned.items():
    built = variants[name]["stage_timings"]
    assert len(image["stages"]) == len(built), (name, len(image["stages"]), len(built))
    for p, b in zip(image["stages"], built):
        assert p["cache_key"] == b.get("cache_key"), (name, p, b)
    assert [o["file"] for o in image["outputs"]] == want[name], image["outputs"]
print("restored per variant:", {n: v["cache_hits"] for n, v in variants.items()})
PY
pass "three variants built side by side: the base's stages ran once, the others restored them; the plan's keys are the builds'"

# Each image as a copy the test user owns, booted side by side.
boot() { # NAME STDIN -- ARGS...
  local name=$1 input=$2 rc=0
  shift 3
  printf '%s' "$input" | oak_as_user "$OAKRUNE" boot --accel tcg --timeout 600 --keep-log "$jobdir/$name.log" "$@" \
    > "$jobdir/$name.out" 2> "$jobdir/$name.err" || rc=$?
  echo "$rc" > "$jobdir/$name.rc"
}
out() { printf '%s/variants/%s/output/%s' "$work" "$1" "$2"; }
start=$SECONDS
boot server $'debian\n' -- --disk virtio --login debian --run 'readlink /etc/localtime' --run 'findmnt -no SOURCE,FSTYPE /var' "$(out server fleet-server.img)" &
boots=("$!")
boot debug $'debian\n' -- --uefi --disk virtio --login debian --run 'command -v strace gdb' "$(out debug fleet-debug.img)" &
boots+=("$!")
boot cloud $'debian\n' -- --uefi --disk virtio --login debian --run 'cloud-init --version' \
  "$(out cloud fleet-cloud.qcow2)" &
boots+=("$!")
wait "${boots[@]}"
echo "three boots side by side: $(( SECONDS - start )) s"
for name in server debug cloud; do
  if [ "$(cat "$jobdir/$name.rc")" != 0 ]; then
    cat "$jobdir/$name.out" "$jobdir/$name.err"
    tail -c 3000 "$jobdir/$name.log" | tr -d '\r'
    fail "the $name image did not boot to a login"
  fi
done
assert_contains "$(cat "$jobdir/server.out")" "Europe/Berlin"
assert_contains "$(cat "$jobdir/server.out")" "/dev/vda4 ext4"
assert_contains "$(cat "$jobdir/debug.out")" "/usr/bin/strace"
assert_contains "$(cat "$jobdir/cloud.out")" "cloud-init"
pass "server (SeaBIOS), debug (OVMF) and cloud's qcow2 (OVMF) boot to a login, each with its variant's content"

sudo rm -rf --one-file-system "$work" "$jobdir"
