#!/bin/bash
# A one-stage change, side by side with a baseline binary: the last stage's options
# changed, in the same work directory and in a new one, as the ordinary test user
# with the loopback package proxy (run scripts/e2e-up.sh first; run as root):
#
#   bench/last_stage.sh --baseline BIN [RECIPE]     (default recipes/minimal.yml)
#
# Each binary gets a cold build with its own stage cache first (its seconds are the
# yardstick); then OAK_BENCH_ROUNDS rounds (default 3), the binaries' order swapped
# every round, each round with a new value of the last stage's option: a rebuild in
# the cold build's work directory (the tree holds the old last stage) and one in a
# new work directory. Medians, and each against its own cold build (target <= 12 %).
# Work directories are /tmp/oak-bench-* (OAK_E2E_WORK_PREFIX to change).
set -euo pipefail
[ "${1:-}" = --baseline ] || { echo "usage: $0 --baseline BIN [RECIPE]" >&2; exit 2; }
baseline=$(realpath "$2")
shift 2
export OAK_E2E_WORK_PREFIX=${OAK_E2E_WORK_PREFIX:-/tmp/oak-bench-}
. "$(dirname "$0")/../tests/e2e/lib.sh"

recipe_src=${1:-$OAK_REPO/recipes/minimal.yml}
jobs=$(oak_workdir last-jobs)
recipe=$(oak_recipe "$recipe_src" "$jobs")
rounds=${OAK_BENCH_ROUNDS:-3}
if ! (cd / && sudo -u "$OAK_E2E_USER" test -x "$baseline"); then
  install -m 0755 "$baseline" "$jobs/baseline-oakrune"
  baseline=$jobs/baseline-oakrune
fi
declare -A bin=([base]=$baseline [tool]=$OAKRUNE)

# The recipe with a marker option of value VALUE in its last stage.
changed() { # VALUE
  local out=$jobs/changed-$1.yml
  python3 - "$recipe" "$out" "$1" <<'PY'
import sys
text = open(sys.argv[1]).read().rstrip("\n").split("\n")
idx = max(i for i, l in enumerate(text) if l.strip() == "options:")
text.insert(idx + 1, " " * (len(text[idx]) - len(text[idx].lstrip()) + 2) + f'bench_marker: "{sys.argv[3]}"')
open(sys.argv[2], "w").write("\n".join(text) + "\n")
PY
  chown "$OAK_E2E_USER" "$out"
  printf '%s\n' "$out"
}

# One build; prints its wall seconds (the process, not the JSON's own figure).
run_build() { # NAME WHO WORK RECIPE
  local name=$1 who=$2 work=$3 file=$4 t0 t1
  t0=$(date +%s.%N)
  oak_as_user "${bin[$who]}" build --work-dir "$work" --cache-dir "$jobs/cache-$who" "$file" \
    >"$jobs/$name.out" 2>"$jobs/$name.err" || { tail -20 "$jobs/$name.err"; fail "build $name failed"; }
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.2f}')" | tee "$jobs/$name.secs" | sed "s/^/$name /;s/$/ s   load $(cut -d' ' -f1 /proc/loadavg)/"
}

echo "recipe: $recipe_src"
echo "tool: $OAKRUNE   baseline: $baseline"
echo "uptime: $(uptime)"
for who in base tool; do run_build "cold-$who" "$who" "$(oak_workdir "last-$who")" "$recipe"; done
for round in $(seq 1 "$rounds"); do
  file=$(changed "$round")
  for who in $(if [ $((round % 2)) = 1 ]; then echo base tool; else echo tool base; fi); do
    run_build "same-$who-$round" "$who" "$OAK_E2E_WORK_PREFIX"last-$who "$file"
    fresh=$(oak_workdir "last-new-$who")
    run_build "new-$who-$round" "$who" "$fresh" "$file"
    sudo rm -rf --one-file-system "$fresh"
  done
done
python3 - "$jobs" "$rounds" <<'PY'
import statistics, sys
jobs, rounds = sys.argv[1], int(sys.argv[2])
def secs(name):
    return float(open(f"{jobs}/{name}.secs").read())
print(f"\nmedians of {rounds} rounds      {'baseline':>10} {'tool':>10}")
cold = {w: secs(f"cold-{w}") for w in ("base", "tool")}
print(f"  {'cold build (once)':<28} {cold['base']:9.2f}s {cold['tool']:9.2f}s")
for kind, label in (("same", "same work directory"), ("new", "new work directory")):
    med = {w: statistics.median(secs(f"{kind}-{w}-{r}") for r in range(1, rounds + 1)) for w in ("base", "tool")}
    print(f"  {label:<28} {med['base']:9.2f}s {med['tool']:9.2f}s   of the cold build: "
          f"{med['base'] / cold['base']:.0%} -> {med['tool'] / cold['tool']:.0%} (target <= 12 %)")
PY
sudo rm -rf --one-file-system "$OAK_E2E_WORK_PREFIX"last-base "$OAK_E2E_WORK_PREFIX"last-tool "$jobs"
