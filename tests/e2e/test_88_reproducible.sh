#!/bin/bash
# e2e-weight: 13 (longest first when scripts run side by side)
# Reproducible images: with SOURCE_DATE_EPOCH set, two cold builds of a recipe with a
# kernel, a user with a password, network, locale and timezone, in different work
# directories started seconds apart, give byte-identical raw, qcow2 and vmdk images and
# identical SBOMs; a third build restored from the stage cache gives the same bytes.
# The SBOM passes the SPDX 2.3 schema, the validator's rules and the NTIA minimum
# elements (tests/e2e/check_sbom.py). The first build is signed: openssl verifies its DSSE
# envelope and signed digests, and `oakrune verify` passes, catches tampering, and its
# --rebuild builds the same bytes again.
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
# The first build is signed; its provenance must still match the unsigned builds'.
openssl genpkey -algorithm ed25519 -out "$jobdir/signing.pem" 2>/dev/null
openssl pkey -in "$jobdir/signing.pem" -pubout -out "$jobdir/signing.pub"
openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out "$jobdir/other.pub"
chmod 0600 "$jobdir/signing.pem"
chown "$OAK_E2E_USER" "$jobdir/signing.pem"

build() { # NAME [OPTION...]: a build in its own work directory, JSON in NAME.json
  local name=$1
  shift
  oak_as_user bash -c "cd '$jobdir' && SOURCE_DATE_EPOCH=$epoch '$OAKRUNE' build --json $* --work-dir '$(oak_workdir "repro-$name")' minimal.yml" \
    > "$jobdir/$name.json" 2> "$jobdir/$name.err"
}

# The first fills the (empty) stage cache, the second uses none; both start cold.
start=$(date +%s)
build one --sign-key "'$jobdir/signing.pem'" & first=$!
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
  for ext in img qcow2 vmdk spdx.json provenance.json; do
    cmp "$(out one "$ext")" "$(out "$name" "$ext")" || fail "minimal.$ext of build $name differs from build one"
  done
done
python3 - "$jobdir/one.json" "$jobdir/two.json" <<'PY' || fail "the builds report different digests"
import json, sys
# The first build is signed: the files the signature adds are its alone.
unsigned = {"raw", "qcow2", "vmdk", "spdx", "provenance"}
digests = [sorted((i["format"], i["sha256"]) for i in json.load(open(p))["images"] if i["format"] in unsigned)
           for p in sys.argv[1:]]
assert digests[0] == digests[1] and len(digests[0]) == 5, digests
PY
qemu-img check "$(out one vmdk)" > "$jobdir/vmdk-check.txt" 2>&1 || { cat "$jobdir/vmdk-check.txt"; fail "qemu-img check of the vmdk"; }
qemu-img compare -q -f raw "$(out one img)" "$(out one vmdk)" || fail "the vmdk differs from the raw image"
pass "two cold builds and one from the stage cache give identical raw, qcow2 and vmdk images, SBOMs and provenance"

created=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["creationInfo"]["created"])' "$(out one spdx.json)")
assert_eq "2023-11-14T22:13:20Z" "$created" "the SBOM's creation time"
pass "the SBOM is dated at the epoch"
/usr/bin/python3 "$OAK_REPO/tests/e2e/check_sbom.py" "$(out one spdx.json)" ||
  fail "the minimal image's SBOM fails the SPDX schema, validator or NTIA checks"
pass "the minimal image's SBOM passes the SPDX 2.3 schema, the validator's rules and the NTIA minimum elements"
# The signed build: its key's fingerprint in the JSON, the key itself nowhere.
o=$(dirname "$(out one img)")
python3 - "$jobdir/one.json" "$jobdir/signing.pub" <<'PY' || fail "the signed build's JSON"
import json, subprocess, sys
doc = json.load(open(sys.argv[1]))
formats = sorted(i["format"] for i in doc["images"])
assert formats == sorted(["raw", "qcow2", "vmdk", "spdx", "provenance", "dsse", "sha256sums", "signature"]), formats
assert doc["signing_key_fingerprint"].startswith("SHA256:") and len(doc["signing_key_fingerprint"]) == 71, doc
PY
secret=$(sed -n 2p "$jobdir/signing.pem")
for f in "$jobdir/one.json" "$jobdir/one.err" "$o"/*.json "$o"/minimal.sha256sums*; do
  ! grep -qF "$secret" "$f" || fail "the signing key is in $f"
done
(cd "$o" && sha256sum --quiet -c minimal.sha256sums) || fail "sha256sum -c of minimal.sha256sums"
openssl pkeyutl -verify -pubin -inkey "$jobdir/signing.pub" -rawin -in "$o/minimal.sha256sums" \
  -sigfile "$o/minimal.sha256sums.sig" > /dev/null || fail "openssl does not verify minimal.sha256sums.sig"
# DSSE by another implementation: openssl over the pre-authentication encoding.
/usr/bin/python3 - "$o/minimal.provenance.dsse.json" "$jobdir/pae" "$jobdir/sig" "$o/minimal.provenance.json" <<'PY' || fail "the DSSE envelope"
import base64, json, sys
env = json.load(open(sys.argv[1]))
payload = base64.b64decode(env["payload"])
kind = env["payloadType"].encode()
assert kind == b"application/vnd.in-toto+json", kind
assert payload == open(sys.argv[4], "rb").read(), "the envelope holds another statement"
open(sys.argv[2], "wb").write(b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload))
open(sys.argv[3], "wb").write(base64.b64decode(env["signatures"][0]["sig"]))
PY
openssl pkeyutl -verify -pubin -inkey "$jobdir/signing.pub" -rawin -in "$jobdir/pae" -sigfile "$jobdir/sig" > /dev/null ||
  fail "openssl does not verify the DSSE signature over the pre-authentication encoding"
pass "a signed build: the DSSE envelope and the signed sha256sums verify with openssl; the key is in no output"

verify() { # EXPECTED-STATUS OUT ARGS...: oakrune verify, its lines in OUT
  local want=$1 out=$2 status=0
  shift 2
  "$OAKRUNE" verify "$@" > "$out" 2> "$out.err" || status=$?
  [ "$status" = "$want" ] || { cat "$out" "$out.err"; fail "oakrune verify $* exited $status, not $want"; }
}
verify 0 "$jobdir/verify-good" --key "$jobdir/signing.pub" --sbom "$o/minimal.spdx.json" "$o/minimal.img"
assert_eq 5 "$(grep -c '^ok ' "$jobdir/verify-good")" "checks passed"
verify 0 "$jobdir/verify-qcow2" --key "$jobdir/signing.pub" "$o/minimal.qcow2"
# Tampering, each on a copy: one failed line names what was changed.
mkdir -p "$jobdir/copy"
cp --sparse=always "$o/minimal.img" "$jobdir/copy/minimal.img"
printf '\x5a' | dd of="$jobdir/copy/minimal.img" bs=1 seek=1048576 conv=notrunc status=none
/usr/bin/python3 - "$o/minimal.provenance.dsse.json" "$jobdir/copy/changed.dsse.json" <<'PY'
import base64, json, sys
env = json.load(open(sys.argv[1]))
payload = bytearray(base64.b64decode(env["payload"]))
payload[payload.index(b'"sourceDateEpoch": 1700000000') + 20] ^= 1
env["payload"] = base64.b64encode(bytes(payload)).decode()
json.dump(env, open(sys.argv[2], "w"), indent=2)
PY
checks() { grep -v '^ok ' "$1" | cut -d: -f1 | tr -s ' ' | tr '\n' ';'; }
verify 1 "$jobdir/verify-flipped" --key "$jobdir/signing.pub" --provenance "$o/minimal.provenance.dsse.json" "$jobdir/copy/minimal.img"
assert_eq "FAILED image digest;" "$(checks "$jobdir/verify-flipped")" "the flipped byte's check"
verify 1 "$jobdir/verify-changed" --key "$jobdir/signing.pub" --provenance "$jobdir/copy/changed.dsse.json" "$o/minimal.img"
assert_eq "FAILED signature;" "$(checks "$jobdir/verify-changed")" "the changed provenance's check"
verify 1 "$jobdir/verify-wrong" --key "$jobdir/other.pub" "$o/minimal.img"
assert_eq "FAILED signature;" "$(checks "$jobdir/verify-wrong")" "the wrong key's check"
verify 1 "$jobdir/verify-json" --json --key "$jobdir/other.pub" "$o/minimal.img"
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert not d["verified"] and d["exit_code"] == 1, d' \
  "$jobdir/verify-json" || fail "oakrune verify --json"
rm -f "$jobdir/copy/minimal.img"
pass "oakrune verify passes, and fails with one line each for a flipped image byte, a changed provenance byte and a wrong key"

# --rebuild: the recorded recipe (found by its recorded name, here) built cold again.
start=$(date +%s)
oak_as_user bash -c "cd '$jobdir' && '$OAKRUNE' verify --key signing.pub --rebuild '$o/minimal.img'" \
  > "$jobdir/verify-rebuild" 2> "$jobdir/verify-rebuild.err" || { cat "$jobdir/verify-rebuild"*; fail "oakrune verify --rebuild"; }
grep -q '^ok  *rebuild: 4 files byte-identical$' "$jobdir/verify-rebuild" || { cat "$jobdir/verify-rebuild"; fail "the rebuild's line"; }
pass "oakrune verify --rebuild makes the same four files again ($(( $(date +%s) - start )) s)"

for name in one two three; do
  dir="${OAK_E2E_WORK_PREFIX:-/tmp/oak-e2e-}repro-$name"
  check_no_leftovers "$dir"
  oak_release_leftovers "$dir"
  sudo rm -rf --one-file-system "$dir"
done
