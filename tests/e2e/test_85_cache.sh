#!/bin/bash
# e2e-weight: 7 (longest first when scripts run side by side)
# The stage cache for real: the minimal recipe built three times as the ordinary user.
# The second build, in a fresh work directory, reuses every stage, its tree lists
# exactly like the first build's (owners, modes with setuid bits, sizes, hard link
# counts, link targets, xattrs), its image is a copy of the one the cache kept (its
# own private copy) from the first build, and that copy boots to a login. The third, in the
# first build's work directory, keeps that tree and its image; a changed stage
# makes the image again.
# Then entries planted in the user's own cache: a link one entry leaves leads the
# next one's writes into the tree, never to the host's canary directory.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

jobdir=$(oak_workdir cache-job)
first=$(oak_workdir cache-first)
second=$(oak_workdir cache-second)
cache=$jobdir/cache
recipe=$(oak_recipe "$OAK_REPO/recipes/minimal.yml" "$jobdir")

# Every entry as oak_tree_listing lists it, then its xattrs, sorted.
listing() { # TREE OUT
  oak_tree_listing "$1" "$2"
  (cd "$1" && sudo getfattr -R -h -d -m - --absolute-names . 2>/dev/null || true) | python3 -c '
import sys
blocks, cur = [], []
for line in sys.stdin.read().split("\n"):
    if line.startswith("# file: "):
        if cur: blocks.append(cur)
        cur = [line]
    elif line and cur:
        cur.append(line)
if cur: blocks.append(cur)
for b in sorted(blocks): print("\n".join([b[0]] + sorted(b[1:])))
' >>"$2"
}

build() { # WORK LOG
  oak_as_user "$OAKRUNE" build --work-dir "$1" --cache-dir "$cache" "$recipe" >"$2.out" 2>"$2.err" ||
    { tail -30 "$2.err"; fail "build into $1 failed"; }
}

start=$(date +%s)
build "$first" "$jobdir/first"
t1=$(( $(date +%s) - start ))
assert_eq 0 "$(grep -c 'restored from cache' "$jobdir/first.err" || true)" "a first build with an empty cache restores nothing"
listing "$first/rootfs" "$jobdir/first.list"
# The image kept with the last entry is the cache's own copy, as private as the tree.
kept=$(ls -d "$cache"/v3/*/image)
assert_eq 700 "$(stat -c %a "$kept")" "the kept image's directory is private"
for f in "$kept"/*; do assert_eq 600 "$(stat -c %a "$f")" "kept file $(basename "$f") is private"; done
[ "$(stat -c %i "$kept/minimal.img")" != "$(stat -c %i "$first/output/minimal.img")" ] ||
  fail "the kept image is the work directory's file"
cmp "$kept/minimal.img" "$first/output/minimal.img" || fail "the kept image differs from the one made"
pass "the cache keeps its own private copy of the image: $(grep -o 'kept with the tree.s entry, copied in [0-9.]* s' "$jobdir/first.err")"

start=$(date +%s)
build "$second" "$jobdir/second"
t2=$(( $(date +%s) - start ))
echo "first build: $t1 s, second build: $t2 s"
assert_eq 6 "$(grep -c 'restored from cache' "$jobdir/second.err" || true)" "every stage comes from the cache"
if grep -q 'Executing stage\|Extracting container' "$jobdir/second.err"; then
  fail "the second build ran a stage or unpacked the base image: $(grep 'Executing stage\|Extracting container' "$jobdir/second.err" | head -2)"
fi
image="$second/output/minimal.img"
assert_file "$image"
if head -c 64 "$image" | grep -q 'oakrune image:'; then fail "the second build fell back to the placeholder"; fi
check_no_leftovers "$second"
pass "second build reused all six stages"
grep -q 'Image is up to date: copied from the stage cache' "$jobdir/second.err" ||
  fail "the new work directory made the image again"
if grep -q 'Creating bootable disk image' "$jobdir/second.err"; then fail "the copied image ran the disk step"; fi
[ "$(stat -c %i "$first/output/minimal.img")" != "$(stat -c %i "$image")" ] ||
  fail "the second work directory's image is the first one's file"
cmp "$first/output/minimal.img" "$image" || fail "the copied image differs from the one the first build made"
pass "the new work directory got a copy of the image the cache kept: $(grep -o 'copied and checked in [0-9.]* s' "$jobdir/second.err")"

listing "$second/rootfs" "$jobdir/second.list"
grep -q '^./usr/bin/su f 0 0 4755 ' "$jobdir/second.list" || fail "su lost its setuid bit"
if ! diff "$jobdir/first.list" "$jobdir/second.list" >"$jobdir/list.diff"; then
  head -20 "$jobdir/list.diff"
  fail "the restored tree differs from the one the first build made"
fi
pass "restored tree lists exactly like the first build's ($(grep -c . "$jobdir/first.list") lines)"

# Again in the first build's work directory: its tree is kept as it is.
stamp=$(stat -c '%i %s %Y' "$first/output/minimal.img")
start=$(date +%s)
build "$first" "$jobdir/third"
echo "rebuild in the same work directory: $(( $(date +%s) - start )) s"
assert_eq 6 "$(grep -c 'kept in the work directory' "$jobdir/third.err" || true)" "every stage is kept in the work directory"
if grep -q 'Executing stage\|Extracting container\|restored from cache' "$jobdir/third.err"; then
  fail "the rebuild ran, unpacked or restored something: $(grep 'Executing stage\|Extracting container\|restored from cache' "$jobdir/third.err" | head -2)"
fi
if head -c 64 "$first/output/minimal.img" | grep -q 'oakrune image:'; then fail "the rebuild fell back to the placeholder"; fi
check_no_leftovers "$first"
listing "$first/rootfs" "$jobdir/third.list"
diff -q "$jobdir/first.list" "$jobdir/third.list" >/dev/null || fail "the kept tree changed in the rebuild"
grep -q 'Image is up to date' "$jobdir/third.err" || fail "the unchanged rebuild made the image again"
assert_eq "$stamp" "$(stat -c '%i %s %Y' "$first/output/minimal.img")" "the kept image is the same file"
if grep -q 'Creating bootable disk image' "$jobdir/third.err"; then fail "the unchanged rebuild ran the disk step"; fi
pass "an unchanged rebuild in the same work directory keeps its tree and its image"


listed=$(oak_as_user "$OAKRUNE" cache list --cache-dir "$cache")
assert_contains "$listed" "6 entries"
assert_contains "$listed" "6/6 org.millrace.debian.timezone"
pass "cache list shows the six entries"

# A changed stage: the image is made again from the changed tree, and says so.
sed 's#Europe/Berlin#UTC#' "$recipe" >"$jobdir/changed.yml" && chown "$OAK_E2E_USER" "$jobdir/changed.yml"
oak_as_user "$OAKRUNE" build --work-dir "$first" --cache-dir "$cache" "$jobdir/changed.yml" \
  >"$jobdir/changed.out" 2>"$jobdir/changed.err" || { tail -30 "$jobdir/changed.err"; fail "the changed build failed"; }
if grep -q 'Image is up to date' "$jobdir/changed.err"; then fail "a changed stage kept the old image"; fi
grep -q 'Creating bootable disk image' "$jobdir/changed.err" || fail "a changed stage did not make the image again"
check_no_leftovers "$first"
pass "a changed stage makes the image again"

transcript="$jobdir/boot.log"
printf 'debian\n' | "$OAKRUNE" boot --accel tcg --disk ide --login debian --keep-log "$transcript" \
  --run 'readlink /etc/localtime' --run "stat -c '%a %U' /usr/bin/su" \
  --run 'cat /etc/apt/sources.list.d/trixie-security.list' \
  --run '! grep -rn 127.0.0.1 /etc/apt/sources.list /etc/apt/sources.list.d' "$image" ||
  { tail -60 "$transcript" 2>/dev/null; fail "the image from the cache did not boot"; }
log=$(cat "$transcript")
assert_contains "$log" "/usr/share/zoneinfo/Europe/Berlin"
assert_contains "$log" "4755 root"
assert_contains "$log" "-security trixie-security main"
pass "image built from the cache boots to a login, its sources name the mirror"

# Planted entries with valid records: the first leaves a link to a canary
# directory of the host, the next writes through it. Restored in the sandbox,
# with the tree as "/", the write lands in the tree.
pjob=$(oak_workdir cache-plant)
pwork=$(oak_workdir cache-plant-work)
canary=$(oak_workdir cache-canary)
chown root: "$canary" && chmod 755 "$canary"
oak_write_recipe "$pjob/recipe.yml" cache-plant <<YAML
$(oak_sources_stage)
  - type: org.millrace.debian.timezone
    options:
      timezone: UTC
  - type: org.millrace.debian.timezone
    options:
      timezone: Europe/Berlin
$(oak_stop_stage)
YAML
plant_build() { # LOG
  oak_as_user "$OAKRUNE" build --work-dir "$pwork" --cache-dir "$pjob/cache" "$pjob/recipe.yml" >"$1.out" 2>"$1.err" || true
  grep -q 'path ../stop leaves' "$1.err" || { tail -20 "$1.err"; fail "the planting build did not reach its stop stage"; }
}
plant_build "$pjob/plant-first"
python3 - "$pjob/cache/v3" "$canary" <<'PY' || fail "could not plant the entries"
import ctypes, glob, io, json, os, sys, tarfile
entries, canary = sys.argv[1], sys.argv[2]
class H(ctypes.Structure):
    _fields_ = [("low64", ctypes.c_uint64), ("high64", ctypes.c_uint64)]
xxh = ctypes.CDLL("libxxhash.so.0")
xxh.XXH3_128bits.restype = H
xxh.XXH3_128bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
by_stage = {}
for record in glob.glob(entries + "/*/entry.json"):
    by_stage[json.load(open(record))["stage"]] = os.path.dirname(record)
def plant(directory, members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    raw = buf.getvalue()
    st = os.stat(directory + "/tree.tar")
    with open(directory + "/tree.tar", "wb") as f:
        f.write(raw)
    os.chown(directory + "/tree.tar", st.st_uid, st.st_gid)
    record = json.load(open(directory + "/entry.json"))
    h = xxh.XXH3_128bits(raw, len(raw))
    record["size"], record["xxh128"] = len(raw), "%016x%016x" % (h.high64, h.low64)
    with open(directory + "/entry.json", "w") as f:
        json.dump(record, f, indent=2)
link = tarfile.TarInfo("./oak-link")
link.type, link.linkname = tarfile.SYMTYPE, canary
# The same path inside the tree, so the write has somewhere to land.
inside = tarfile.TarInfo("." + canary)
inside.type, inside.mode = tarfile.DIRTYPE, 0o755
plant(by_stage[2], [(inside, None), (link, None)])
data = b"planted\n"
planted = tarfile.TarInfo("./oak-link/planted")
planted.size = len(data)
plant(by_stage[3], [(planted, data)])
PY
sudo rm -rf --one-file-system "$pwork" && mkdir -p "$pwork" && chown "$OAK_E2E_USER": "$pwork"
plant_build "$pjob/plant-second"
if grep -q 'does not match its checksum' "$pjob/plant-second.err"; then fail "the planted records do not match their archives"; fi
[ -z "$(sudo ls -A "$canary")" ] || fail "a restore wrote into the host's canary directory: $(sudo ls -A "$canary")"
assert_eq 3 "$(grep -c 'restored from cache' "$pjob/plant-second.err" || true)" "the planted entries were restored"
sudo test -f "$pwork/rootfs$canary/planted" || fail "the planted file is not in the tree"
pass "entries planted in the cache write through their link into the tree, not the host"
sudo rm -rf --one-file-system "$pjob" "$pwork" "$canary"

sudo rm -rf --one-file-system "$first" "$second" "$jobdir"
