#!/bin/bash
# e2e-weight: 7 (longest first when scripts run side by side)
# The stage cache for real: the minimal recipe built three times as the ordinary user.
# The second build, in a fresh work directory, reuses every stage, its tree lists
# exactly like the first build's (owners, modes with setuid bits, sizes, hard link
# counts, link targets, xattrs), and its image boots to a login. The third, in the
# first build's work directory, keeps that tree and only makes the image again.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

repo=$(cd "$(dirname "$0")/../.." && pwd)
jobdir=$(oak_workdir cache-job)
first=$(oak_workdir cache-first)
second=$(oak_workdir cache-second)
cache=$jobdir/cache
recipe=$(oak_recipe "$repo/recipes/minimal.yml" "$jobdir")

# Directory sizes depend on the history of the directory, not on its contents,
# so they are left out; everything else of every entry is listed, xattrs sorted.
listing() { # TREE OUT
  (cd "$1" && sudo find . ! -type d -printf '%p %y %U %G %m %s %n %l\n' && sudo find . -type d -printf '%p d %U %G %m %n\n') |
    LC_ALL=C sort >"$2"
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

listing "$second/rootfs" "$jobdir/second.list"
grep -q '^./usr/bin/su f 0 0 4755 ' "$jobdir/second.list" || fail "su lost its setuid bit"
if ! diff "$jobdir/first.list" "$jobdir/second.list" >"$jobdir/list.diff"; then
  head -20 "$jobdir/list.diff"
  fail "the restored tree differs from the one the first build made"
fi
pass "restored tree lists exactly like the first build's ($(grep -c . "$jobdir/first.list") lines)"

# Again in the first build's work directory: its tree is kept as it is.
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
pass "a rebuild in the same work directory keeps its tree and remakes only the image"

listed=$(oak_as_user "$OAKRUNE" cache list --cache-dir "$cache")
assert_contains "$listed" "6 entries"
assert_contains "$listed" "6/6 org.millrace.debian.timezone"
pass "cache list shows the six entries"

transcript="$jobdir/boot.log"
printf 'debian\n' | "$OAKRUNE" boot --accel tcg --disk ide --login debian --keep-log "$transcript" \
  --run 'readlink /etc/localtime' --run "stat -c '%a %U' /usr/bin/su" "$image" ||
  { tail -60 "$transcript" 2>/dev/null; fail "the image from the cache did not boot"; }
log=$(cat "$transcript")
assert_contains "$log" "/usr/share/zoneinfo/Europe/Berlin"
assert_contains "$log" "4755 root"
pass "image built from the cache boots to a login"

sudo rm -rf --one-file-system "$first" "$second" "$jobdir"
