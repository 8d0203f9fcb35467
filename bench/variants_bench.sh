#!/bin/bash
# Variants benchmark on recipes/fleet.yml, as the ordinary test user with the
# loopback package proxy (run scripts/e2e-up.sh first; run as root):
#
#   bench/variants_bench.sh [JOBS]     (default: the build's own default)
#
# From an empty stage cache each time: every amd64 variant built alone (server,
# cloud, debug), then the three in one run (--variant x3, --jobs JOBS). Prints each
# time and the ratio of the one run to the slowest variant alone; target <= 1.5.
# Work directories and caches are /tmp/oak-bench-* (OAK_E2E_WORK_PREFIX to change).
set -euo pipefail
export OAK_E2E_WORK_PREFIX=${OAK_E2E_WORK_PREFIX:-/tmp/oak-bench-}
. "$(dirname "$0")/../tests/e2e/lib.sh"

jobs_arg=()
[ -z "${1:-}" ] || jobs_arg=(--jobs "$1")
dir=$(oak_workdir variants-bench)
recipe=$dir/fleet.yml
cp "$OAK_REPO/recipes/fleet.yml" "$recipe"
chown "$OAK_E2E_USER" "$recipe"
sets=(--set "BASE_IMAGE=$OAK_E2E_IMAGE")

# build NAME ARGS...: a build from an empty cache of its own; prints its seconds.
build() {
  local name=$1 work start
  shift
  work=$(oak_workdir "variants-bench-$name")
  sudo find "$OAK_E2E_CACHE_HOME" -mindepth 1 -delete
  start=$(date +%s.%N)
  oak_as_user "$OAKRUNE" build --work-dir "$work" "${sets[@]}" --json "$@" "$recipe" \
    > "$dir/$name.json" 2> "$dir/$name.err" || { tail -30 "$dir/$name.err" >&2; fail "$name did not build"; }
  python3 -c "import time,sys; print(f'{time.time() - float(sys.argv[1]):.1f}')" "$start"
  sudo rm -rf --one-file-system "$work"
}

slowest=0 slowest_name=
for v in server cloud debug; do
  t=$(build "$v" --variant "$v")
  echo "alone: $v ${t} s"
  if python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > float(sys.argv[2]) else 1)" "$t" "$slowest"; then
    slowest=$t slowest_name=$v
  fi
done
t=$(build all --variant server --variant cloud --variant debug "${jobs_arg[@]}")
jobs=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['jobs'])" "$dir/all.json")
echo "together (--jobs $jobs): ${t} s"
python3 - "$t" "$slowest" "$slowest_name" "$dir/all.json" <<'PY'
import json, sys
together, slowest, name, doc = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], json.load(open(sys.argv[4]))
for v, e in sorted(doc["variants"].items()):
    print(f"  {v}: {e['wall_seconds']:.1f} s, {e['cache_hits']} stages restored, {e['stages_run']} run")
ratio = together / slowest
print(f"ratio: {ratio:.2f} of the slowest alone ({name}, {slowest:.1f} s); target <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'}")
PY
sudo rm -rf --one-file-system "$dir"
