#!/bin/bash
# Cold build benchmark with the time of every stage, as the ordinary test user
# with the loopback package proxy (run scripts/e2e-up.sh first; run as root):
#
#   bench/cold_build.sh [--baseline BIN] [RECIPE]     (default recipes/minimal.yml)
#
# Each build is cold: a fresh work directory and --no-cache. The tool under test
# is OAKRUNE_BIN (default build/oakrune). With --baseline, builds of BIN and of the
# tool alternate, OAK_BENCH_ROUNDS times (default 3; which one goes first changes
# every round, so a drift of the machine falls on both), and the medians are
# compared: total, each stage, and the rest (extraction and disk image). Target:
# the tool's cold build at least 30 % faster than the baseline's.
# A first build warms the package proxy (OAK_BENCH_WARMUP=0 to leave it out).
# OAK_BENCH_KEEP=1 keeps each build's JSON document and log (NAME.json, NAME.err).
# Work directories are /tmp/oak-bench-* (OAK_E2E_WORK_PREFIX to change).
set -euo pipefail
baseline=""
if [ "${1:-}" = --baseline ]; then
  baseline=$(realpath "$2")
  shift 2
  [ -x "$baseline" ] || { echo "not an executable: $baseline" >&2; exit 2; }
fi
export OAK_E2E_WORK_PREFIX=${OAK_E2E_WORK_PREFIX:-/tmp/oak-bench-}
. "$(dirname "$0")/../tests/e2e/lib.sh"

recipe_src=${1:-$OAK_REPO/recipes/minimal.yml}
jobs=$(oak_workdir cold-jobs)
recipe=$(oak_recipe "$recipe_src" "$jobs")
rounds=${OAK_BENCH_ROUNDS:-3}
# A baseline the test user cannot reach (below /root) is run from a copy.
if [ -n "$baseline" ] && ! (cd / && sudo -u "$OAK_E2E_USER" test -x "$baseline"); then
  install -m 0755 "$baseline" "$jobs/baseline-oakrune"
  baseline=$jobs/baseline-oakrune
fi

# One cold build with BIN; its JSON document goes to $jobs/NAME.json, the log to NAME.err.
build() { # NAME BIN
  local name=$1 bin=$2 work
  work=$(oak_workdir "cold-$name")
  if ! oak_as_user "$bin" build --json --no-cache --work-dir "$work" "$recipe" \
      >"$jobs/$name.json" 2>"$jobs/$name.err"; then
    tail -20 "$jobs/$name.err"
    fail "build $name failed"
  fi
  python3 - "$jobs/$name.json" "$name" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
stages = " ".join(f"{s['seconds']:.1f}" for s in doc["stage_timings"])
print(f"{sys.argv[2]:<14} {doc['duration_seconds']:6.1f} s   stages: {stages}")
PY
  sudo rm -rf --one-file-system "$work"
}

echo "recipe: $recipe_src"
echo "tool: $OAKRUNE${baseline:+   baseline: $baseline}"
[ "${OAK_BENCH_WARMUP:-1}" = 0 ] || build warmup "$OAKRUNE" >/dev/null
names=()
for round in $(seq 1 "$rounds"); do
  order=(tool)
  if [ -n "$baseline" ]; then
    if [ $((round % 2)) = 1 ]; then order=(base tool); else order=(tool base); fi
  fi
  for who in "${order[@]}"; do
    if [ "$who" = base ]; then build "base-$round" "$baseline"; else build "tool-$round" "$OAKRUNE"; fi
    names+=("$who-$round")
  done
done

python3 - "$jobs" "${names[@]}" <<'PY'
import json, statistics, sys
jobs, names = sys.argv[1], sys.argv[2:]
runs = {"base": [], "tool": []}
for name in names:
    runs[name.split("-")[0]].append(json.load(open(f"{jobs}/{name}.json")))

def figures(docs):
    """Median seconds per row: each stage (by position and type), the rest, the total."""
    rows = {}
    for doc in docs:
        stages = doc["stage_timings"]
        for i, s in enumerate(stages, 1):
            rows.setdefault(f"{i} {s['type']}", []).append(s["seconds"])
        rows.setdefault("rest (extract, disk image)", []).append(
            doc["duration_seconds"] - sum(s["seconds"] for s in stages))
        rows.setdefault("total", []).append(doc["duration_seconds"])
    return {k: statistics.median(v) for k, v in rows.items()}, rows["total"]

tool, tool_totals = figures(runs["tool"])
print(f"\nmedians of {len(runs['tool'])} cold builds")
if not runs["base"]:
    for k, v in tool.items():
        print(f"  {k:<44} {v:7.1f} s")
    print(f"  totals: {' '.join(f'{t:.1f}' for t in tool_totals)}")
    sys.exit(0)
base, base_totals = figures(runs["base"])
print(f"  {'':<44} {'baseline':>9} {'tool':>9} {'ratio':>7}")
for k in list(dict.fromkeys([*base, *tool])):
    b, t = base.get(k), tool.get(k)
    ratio = f"{t / b:6.0%}" if b and t is not None else "     -"
    fb = f"{b:7.1f} s" if b is not None else "        -"
    ft = f"{t:7.1f} s" if t is not None else "        -"
    print(f"  {k:<44} {fb} {ft} {ratio}")
print(f"  totals: baseline {' '.join(f'{t:.1f}' for t in base_totals)}; tool {' '.join(f'{t:.1f}' for t in tool_totals)}")
ok = tool["total"] <= 0.70 * base["total"]
print(f"\ncold build: {tool['total']:.1f} / {base['total']:.1f} = {tool['total'] / base['total']:.0%} of the baseline,"
      f" {1 - tool['total'] / base['total']:.0%} faster; target >= 30 % faster: {'met' if ok else 'MISSED'}")
PY
if [ "${OAK_BENCH_KEEP:-0}" = 1 ]; then echo "documents and logs kept in $jobs"; else sudo rm -rf --one-file-system "$jobs"; fi
