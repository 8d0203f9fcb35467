#!/bin/bash
# Cold build benchmark with the time of every stage, as the ordinary test user
# with the loopback package proxy (run scripts/e2e-up.sh first; run as root):
#
#   bench/cold_build.sh [--baseline BIN | --rebuilds] [RECIPE]     (default recipes/minimal.yml)
#
# Each build is cold: a fresh work directory and --no-cache. The tool under test
# is OAKRUNE_BIN (default build/oakrune). With --baseline, builds of BIN and of the
# tool alternate, OAK_BENCH_ROUNDS times (default 3; which one goes first changes
# every round, so a drift of the machine falls on both), and the medians are
# compared: total, each stage, and the rest (extraction and disk image). Target:
# the tool's cold build at least 30 % faster than the baseline's.
# With --rebuilds, each round makes, side by side: a cold build with --no-cache, a
# cold build with an empty stage cache, an unchanged rebuild in that build's work
# directory, and one in a new work directory with the same cache (everything
# unpacked from it); the medians are compared with the targets: same work directory
# <= 5 % and new work directory <= 10 % of the cold build (--no-cache), the cold
# build with the cache <= 102 % of the one without. Which cold build goes first
# changes every round. Each line shows the uptime load when the build began. It
# also shows what the kept image costs: its copy into the cache in the cold build with
# the cache (made while it is hashed: the seconds it adds after its digests), and its
# copy out (checked as it is read) in the new work directory.
# A first build warms the package proxy (OAK_BENCH_WARMUP=0 to leave it out).
# OAK_BENCH_KEEP=1 keeps each build's JSON document and log (NAME.json, NAME.err).
# Work directories are /tmp/oak-bench-* (OAK_E2E_WORK_PREFIX to change).
set -euo pipefail
baseline=""
rebuilds=0
if [ "${1:-}" = --rebuilds ]; then
  rebuilds=1
  shift
elif [ "${1:-}" = --baseline ]; then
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

# One build with BIN in WORK; its JSON document goes to $jobs/NAME.json, the log to NAME.err.
run_build() { # NAME BIN WORK OPTIONS...
  local name=$1 bin=$2 work=$3 load
  shift 3
  load=$(cut -d' ' -f1 /proc/loadavg)
  if ! oak_as_user "$bin" build --json "$@" --work-dir "$work" "$recipe" \
      >"$jobs/$name.json" 2>"$jobs/$name.err"; then
    tail -20 "$jobs/$name.err"
    fail "build $name failed"
  fi
  python3 - "$jobs/$name.json" "$name" "$load" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
stages = " ".join(f"{s['seconds']:.1f}" for s in doc["stage_timings"])
cached = sum(1 for s in doc["stage_timings"] if s.get("cached"))
print(f"{sys.argv[2]:<18} {doc['duration_seconds']:6.1f} s   load {sys.argv[3]:>5}   stages: {stages}"
      + (f"   ({cached} cached{', image kept' if doc.get('image_reused') else ''})" if cached else ""))
PY
}

# One cold build with BIN: a fresh work directory, --no-cache.
build() { # NAME BIN
  local work
  work=$(oak_workdir "cold-$1")
  run_build "$1" "$2" "$work" --no-cache
  sudo rm -rf --one-file-system "$work"
}

# One round of --rebuilds: both cold builds, then the two unchanged rebuilds.
rebuild_round() { # ROUND
  local round=$1 cache work fresh
  cache=$jobs/cache-$round
  work=$(oak_workdir "cached-$round")
  for who in $(if [ $((round % 2)) = 1 ]; then echo nocache cache; else echo cache nocache; fi); do
    if [ "$who" = nocache ]; then
      build "nocache-$round" "$OAKRUNE"
    else
      sudo rm -rf --one-file-system "$cache"
      run_build "cache-$round" "$OAKRUNE" "$work" --cache-dir "$cache"
    fi
  done
  run_build "same-dir-$round" "$OAKRUNE" "$work" --cache-dir "$cache"
  fresh=$(oak_workdir "fresh-$round")
  run_build "new-dir-$round" "$OAKRUNE" "$fresh" --cache-dir "$cache"
  sudo rm -rf --one-file-system "$work" "$fresh" "$cache"
}

echo "recipe: $recipe_src"
echo "tool: $OAKRUNE${baseline:+   baseline: $baseline}"
echo "uptime: $(uptime)"
[ "${OAK_BENCH_WARMUP:-1}" = 0 ] || build warmup "$OAKRUNE" >/dev/null

if [ "$rebuilds" = 1 ]; then
  for round in $(seq 1 "$rounds"); do rebuild_round "$round"; done
  echo "uptime: $(uptime)"
  python3 - "$jobs" "$rounds" <<'PY'
import json, re, statistics, sys
jobs, rounds = sys.argv[1], int(sys.argv[2])
def seconds(kind):
    return [json.load(open(f"{jobs}/{kind}-{r}.json"))["duration_seconds"] for r in range(1, rounds + 1)]
def logged(kind, pattern):
    """The seconds a log line of each round's build says, 0 where it has none."""
    found = []
    for r in range(1, rounds + 1):
        m = re.search(pattern + r" ([0-9.]+) s", open(f"{jobs}/{kind}-{r}.err", errors="replace").read())
        found.append(float(m.group(1)) if m else 0.0)
    return found
runs = {k: seconds(k) for k in ("nocache", "cache", "same-dir", "new-dir")}
med = {k: statistics.median(v) for k, v in runs.items()}
print(f"\nmedians of {rounds} rounds")
names = {"nocache": "cold build, --no-cache", "cache": "cold build, empty cache",
         "same-dir": "unchanged rebuild, same work directory", "new-dir": "unchanged rebuild, new work directory"}
for k, v in runs.items():
    print(f"  {names[k]:<40} {med[k]:6.1f} s   ({' '.join(f'{t:.1f}' for t in v)})")
cold = med["nocache"]
for label, kind, pattern in (("keeping the image after its digests (cold, empty cache)", "cache", "kept with the tree's entry,"),
                             ("copying it out (new work directory)", "new-dir", "kept image was copied and checked in")):
    v = logged(kind, pattern)
    print(f"  {label:<40} {statistics.median(v):6.2f} s   ({' '.join(f'{t:.2f}' for t in v)})")
print()
for label, value, base, target in (("same work directory / cold", med["same-dir"], cold, 0.05),
                                   ("new work directory / cold", med["new-dir"], cold, 0.10),
                                   ("cold with the cache / --no-cache", med["cache"], cold, 1.02)):
    ratio = value / base
    print(f"  {label:<36} {value:6.1f} / {base:.1f} = {ratio:6.1%}   target <= {target:.0%}   "
          f"{'met' if ratio <= target else 'MISSED'}")
PY
  if [ "${OAK_BENCH_KEEP:-0}" = 1 ]; then echo "documents and logs kept in $jobs"; else sudo rm -rf --one-file-system "$jobs"; fi
  exit 0
fi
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
