#!/bin/bash
# Reproducible images: with SOURCE_DATE_EPOCH set, two cold builds of a recipe with a
# kernel, a user with a password, network, locale and timezone, in different work
# directories started seconds apart, give byte-identical raw, qcow2 and vmdk images and
# identical SBOMs; a third build restored from the stage cache gives the same bytes.
# The SBOM passes the SPDX 2.3 schema, the validator's rules and the NTIA minimum
# elements (tests/e2e/check_sbom.py).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

jobdir=$(oak_workdir repro-job)
# The example recipe plus networking, 2 GiB, with a qcow2 as well.
awk '/type: org.millrace.debian.users/ { print "  - type: org.millrace.debian.network\n    options:\n      hostname: repro\n      dhcp: true" } { print }' \
  "$OAK_REPO/recipes/minimal.yml" |
  sed 's/^  formats: \[raw\]/  formats: [raw, qcow2, vmdk]/; s/^  size: 5G/  size: 2G/' > "$jobdir/minimal.yml"
grep -q 'org.millrace.debian.network' "$jobdir/minimal.yml" && grep -q 'formats: \[raw, qcow2, vmdk\]' "$jobdir/minimal.yml" ||
  fail "could not write the recipe"
chown "$OAK_E2E_USER" "$jobdir/minimal.yml"
epoch=1700000000

build() { # NAME [OPTION...]: a build in its own work directory, JSON in NAME.json
  local name=$1
  shift
  oak_as_user bash -c "cd '$jobdir' && SOURCE_DATE_EPOCH=$epoch '$OAKRUNE' build --json $* --work-dir '$(oak_workdir "repro-$name")' minimal.yml" \
    > "$jobdir/$name.json" 2> "$jobdir/$name.err"
}

# The first fills the (empty) stage cache, the second uses none; both start cold.
start=$(date +%s)
build one & first=$!
sleep 5
build two --no-cache & second=$!
wait "$first" || { tail -30 "$jobdir/one.err"; fail "the first build failed"; }
wait "$second" || { tail -30 "$jobdir/two.err"; fail "the second build failed"; }
echo "two cold builds side by side: $(( $(date +%s) - start )) s"
build three || { tail -30 "$jobdir/three.err"; fail "the build from the stage cache failed"; }
python3 - "$jobdir/three.json" <<'PY' || fail "the third build did not come from the stage cache"
import json, sys
doc = json.load(open(sys.argv[1]))
# The stages the cache keeps (the costly ones, first) are restored; the rest run again.
assert doc["stage_timings"] and doc["stage_timings"][0]["cached"], doc["stage_timings"]
PY

out() { printf '%s/output/minimal.%s' "${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}repro-$1" "$2"; }
for name in two three; do
  for ext in img qcow2 vmdk spdx.json; do
    cmp "$(out one "$ext")" "$(out "$name" "$ext")" || fail "minimal.$ext of build $name differs from build one"
  done
done
python3 - "$jobdir/one.json" "$jobdir/two.json" <<'PY' || fail "the builds report different digests"
import json, sys
digests = [sorted((i["format"], i["sha256"]) for i in json.load(open(p))["images"]) for p in sys.argv[1:]]
assert digests[0] == digests[1] and len(digests[0]) == 4, digests
PY
qemu-img check "$(out one vmdk)" > "$jobdir/vmdk-check.txt" 2>&1 || { cat "$jobdir/vmdk-check.txt"; fail "qemu-img check of the vmdk"; }
qemu-img compare -q -f raw "$(out one img)" "$(out one vmdk)" || fail "the vmdk differs from the raw image"
pass "two cold builds and one from the stage cache give identical raw, qcow2 and vmdk images and SBOMs"

created=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["creationInfo"]["created"])' "$(out one spdx.json)")
assert_eq "2023-11-14T22:13:20Z" "$created" "the SBOM's creation time"
pass "the SBOM is dated at the epoch"
/usr/bin/python3 "$OAK_REPO/tests/e2e/check_sbom.py" "$(out one spdx.json)" ||
  fail "the minimal image's SBOM fails the SPDX schema, validator or NTIA checks"
pass "the minimal image's SBOM passes the SPDX 2.3 schema, the validator's rules and the NTIA minimum elements"
for name in one two three; do
  dir="${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}repro-$name"
  check_no_leftovers "$dir"
  oak_release_leftovers "$dir"
  sudo rm -rf --one-file-system "$dir"
done
