#!/bin/bash
# The stage cache shared through the loopback registry, as the ordinary test user
# (run scripts/e2e-up.sh first; run as root):
#
#   bench/registry_cache_bench.sh [RECIPE]      (default recipes/minimal.yml)
#
# Side by side in one run: runner A builds cold with an empty cache of its own and
# pushes every entry (--cache-to); runner B, with another empty cache and work
# directory, builds with --cache-from. Target: B <= 30 % of A. Also a cold build
# without the registry (what --cache-to costs A), and the chain's pulls by the
# registry client one after another against all at once (why the tool pulls in
# parallel). Work directories are /tmp/oak-bench-reg-* (OAK_E2E_WORK_PREFIX to change).
set -euo pipefail
export OAK_E2E_WORK_PREFIX=${OAK_E2E_WORK_PREFIX:-/tmp/oak-bench-reg-}
. "$(dirname "$0")/../tests/e2e/lib.sh"

recipe_src=${1:-$OAK_REPO/recipes/minimal.yml}
jobs=$(oak_workdir jobs)
recipe=$(oak_recipe "$recipe_src" "$jobs")
ref=$OAK_E2E_REGISTRY/oakcache-bench/run-$(date +%s)-$$
storage=$(sed -n 's/^ *rootdirectory: *//p' /run/oakrune-e2e/registry.yml 2>/dev/null || true)
trap 'sudo rm -rf --one-file-system "${OAK_E2E_WORK_PREFIX}"{a,b,plain} "$jobs" "$OAK_E2E_CACHE_HOME";
  [ -n "$storage" ] && rm -rf "$storage/docker/registry/v2/repositories/${ref#*/}"' EXIT

now() { date +%s.%N; }
secs() { python3 -c "print(f'{$2 - $1:.1f}')"; }

build() { # NAME OPTIONS... ; prints the seconds taken
  local name=$1 work cache start
  shift
  work=$(oak_workdir "$name")
  cache=$jobs/xdg-$name
  mkdir -p "$cache" && chown "$OAK_E2E_USER": "$cache"
  start=$(now)
  oak_as_user env XDG_CACHE_HOME="$cache" "$OAKRUNE" build --work-dir "$work" "$@" "$recipe" \
    >"$jobs/$name.out" 2>"$jobs/$name.err" || { tail -20 "$jobs/$name.err" >&2; fail "build $name failed"; }
  secs "$start" "$(now)"
}

t_plain=$(build plain)
t_a=$(build a --cache-to "$ref")
t_b=$(build b --cache-from "$ref")
restored=$(grep -c 'restored from cache' "$jobs/b.err" || true)
pulled=$(grep -o 'pulled [0-9]* entries ([0-9]* MiB) from [^ ]* in [0-9.]* s' "$jobs/b.err" || true)
push_total=$(sed -n 's/.*pushed stage [0-9]* ([0-9]* MiB) to [^ ]* in \([0-9.]*\) s.*/\1/p' "$jobs/a.err" |
  python3 -c 'import sys; print(f"{sum(float(x) for x in sys.stdin):.1f}")')

# The chain's pulls by hand: one after another, then all at once.
mapfile -t tags < <(oak_as_user skopeo list-tags "docker://$ref" | python3 -c 'import json,sys; print("\n".join(json.load(sys.stdin)["Tags"]))')
pull_all() { # DIR PARALLEL
  local dir=$1 t
  rm -rf "$dir" && mkdir -p "$dir" && chown "$OAK_E2E_USER": "$dir"
  for t in "${tags[@]}"; do
    if [ "$2" = 1 ]; then
      oak_as_user skopeo copy --quiet --preserve-digests "docker://$ref:$t" "oci:$dir/$t:$t" &
    else
      oak_as_user skopeo copy --quiet --preserve-digests "docker://$ref:$t" "oci:$dir/$t:$t"
    fi
  done
  wait
}
start=$(now); pull_all "$jobs/seq" 0; t_seq=$(secs "$start" "$(now)")
start=$(now); pull_all "$jobs/par" 1; t_par=$(secs "$start" "$(now)")
size=$(du -sm "$jobs/par" | cut -f1)

ratio=$(python3 -c "print(f'{100 * $t_b / $t_a:.0f}')")
echo "cold, no registry:                 $t_plain s"
echo "runner A, cold with --cache-to:    $t_a s (pushes: $push_total s)"
echo "runner B, --cache-from, empty:     $t_b s ($restored stages restored; $pulled)"
echo "B / A:                             $ratio % (target <= 30 %)"
echo "the chain's ${#tags[@]} pulls ($size MiB): one after another $t_seq s, all at once $t_par s"
[ "$ratio" -le 30 ] || { echo "TARGET MISSED: B takes $ratio % of A"; exit 1; }
