#!/bin/bash
# Stage cache benchmark on a real recipe, as the ordinary test user with the
# loopback package proxy (run scripts/e2e-up.sh first; run as root):
#
#   bench/cache_bench.sh [RECIPE]      (default recipes/minimal.yml)
#
# Builds, one after the other: cold without the cache and cold with an empty cache
# (alternating, OAK_BENCH_ROUNDS times, medians compared); warm (unchanged recipe)
# in the same work directory as the last cold one; warm in a fresh work directory
# (everything unpacked from the cache); and with only the last stage's options
# changed. Prints the times and the ratios against the targets:
#   warm <= 5 % of cold in the same work directory, <= 10 % in a fresh one; last
#   stage changed <= that stage + disk image + 5 s; cold with cache <= 102 % of cold without; the tool's own CPU <= 1 % of the build;
#   validate of one recipe <= 10 ms; list of 1,000 recipes <= 0.5 s.
# Work directories are /tmp/oak-bench-* (OAK_E2E_WORK_PREFIX to change).
set -euo pipefail
export OAK_E2E_WORK_PREFIX=${OAK_E2E_WORK_PREFIX:-/tmp/oak-bench-}
. "$(dirname "$0")/../tests/e2e/lib.sh"

recipe_src=${1:-$OAK_REPO/recipes/minimal.yml}
jobs=$(oak_workdir jobs)
cache=$jobs/cache
recipe=$(oak_recipe "$recipe_src" "$jobs")

now() { date +%s.%N; }
# Seconds between two "time=" log stamps of the lines matching two patterns.
log_span() { # LOG FROM_PATTERN TO_PATTERN
  python3 - "$@" <<'PY'
import re, sys, datetime
log, a, b = sys.argv[1:]
def stamp(pat):
    for line in open(log, encoding="utf-8", errors="replace"):
        if pat in line:
            m = re.search(r'time="([^"]+)"', line)
            if m: found = m.group(1)
    return datetime.datetime.fromisoformat(found.replace("Z", "+00:00"))
try:
    print(int((stamp(b) - stamp(a)).total_seconds()))
except Exception:
    print(0)
PY
}

# Runs one build; sets SECONDS_TAKEN and OWN_CPU (the tool's own user+system CPU,
# children excluded, sampled from /proc while it runs). The work directory is
# WORK_NAME's when set (and kept), else one of its own (removed afterwards).
build() { # NAME RECIPE [OPTIONS...]
  local name=$1 file=$2 work pid start own=0 sample
  shift 2
  if [ -n "${WORK_NAME:-}" ]; then
    work=$OAK_E2E_WORK_PREFIX$WORK_NAME
  else
    work=$(oak_workdir "$name")
  fi
  start=$(now)
  oak_as_user "$OAKRUNE" build --work-dir "$work" --cache-dir "$cache" "$@" "$file" \
    >"$jobs/$name.out" 2>"$jobs/$name.err" &
  pid=$!
  local hz tool=""
  hz=$(getconf CLK_TCK)
  while kill -0 "$pid" 2>/dev/null; do
    # The tool itself (not sudo, which runs as root with the same words).
    if [ -z "$tool" ]; then
      for p in $(pgrep -u "$OAK_E2E_USER" -f -- "--work-dir $work " || true); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = oakrune ] && tool=$p
      done
    fi
    if [ -n "$tool" ] && sample=$(awk -v hz="$hz" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$tool/stat" 2>/dev/null); then
      own=$sample
    fi
    sleep 0.2
  done
  wait "$pid" || { tail -20 "$jobs/$name.err"; fail "build $name failed"; }
  SECONDS_TAKEN=$(python3 -c "print(f'{$(now) - $start:.1f}')")
  OWN_CPU=$own
  STORE_SECONDS=$( (grep -o 'stored stage [0-9]* in [0-9.]* s' "$jobs/$name.err" || true) | awk '{ t += $5 } END { printf "%.2f", t }')
  RESTORE_SECONDS=$( (grep -o 'restored [0-9]* stages in [0-9.]* s' "$jobs/$name.err" || true) | awk '{ t += $5 } END { printf "%.2f", t }')
  printf '%-22s %6s s   tool CPU %5s s   kept %s   restored %s (%s s)   stores %s s\n' "$name" "$SECONDS_TAKEN" \
    "$OWN_CPU" "$(grep -c 'kept in the work directory' "$jobs/$name.err" || true)" \
    "$(grep -c 'restored from cache' "$jobs/$name.err" || true)" "$RESTORE_SECONDS" "$STORE_SECONDS"
  if [ "$STORE_SECONDS" != 0.00 ]; then
    printf '%-22s stores per stage: %s\n' "" "$(grep -o 'stored stage [0-9]* in [0-9.]* s' "$jobs/$name.err" |
      awk '{ printf "%s%s=%s", sep, $3, $5; sep = " " }')"
  fi
  [ -n "${WORK_NAME:-}" ] || sudo rm -rf --one-file-system "$work"
}

echo "recipe: $recipe_src"
sudo rm -rf "$cache"
oak_workdir rebuilt >/dev/null
# A first build warms the package proxy so both cold builds fetch alike.
build warmup "$recipe" --no-cache >/dev/null
# The two cold builds alternate, OAK_BENCH_ROUNDS times (default 3), each with
# an empty cache and a fresh work directory; medians are compared, since one
# cold build on a shared machine varies by several seconds.
rounds=${OAK_BENCH_ROUNDS:-3}
nocache_times=() cold_times=() store_times=() own_times=() own_cache_times=()
for round in $(seq 1 "$rounds"); do
  build "cold-no-cache-$round" "$recipe" --no-cache
  nocache_times+=("$SECONDS_TAKEN") own_times+=("$OWN_CPU")
  sudo rm -rf "$cache"
  oak_workdir rebuilt >/dev/null
  WORK_NAME=rebuilt build "cold-with-cache-$round" "$recipe"
  cold_times+=("$SECONDS_TAKEN") store_times+=("$STORE_SECONDS") own_cache_times+=("$OWN_CPU")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
t_nocache=$(median "${nocache_times[@]}") t_cold=$(median "${cold_times[@]}")
t_stores=$(median "${store_times[@]}") own_nocache=$(median "${own_times[@]}")
own_cache=$(median "${own_cache_times[@]}")
last_type=$(grep -o 'Executing stage [0-9]*/[0-9]*: [^"]*' "$jobs/cold-no-cache-1.err" | tail -1)
last_n=$(sed 's|Executing stage \([0-9]*\)/.*|\1|' <<<"$last_type")
t_last=$(log_span "$jobs/cold-no-cache-1.err" "Executing stage $last_n/" "Stage $last_n completed successfully")
t_image=$(log_span "$jobs/cold-no-cache-1.err" "Creating final output image" "Build completed successfully")
# The usual rebuild: the same work directory, which still holds the tree.
WORK_NAME=rebuilt build warm "$recipe"
t_warm=$SECONDS_TAKEN own_warm=$OWN_CPU
# A fresh work directory (a CI job's): every stage unpacked from the cache.
build warm-fresh-dir "$recipe"
t_warm_fresh=$SECONDS_TAKEN
# The last stage's options changed: a key no entry has.
changed=$jobs/changed.yml
python3 - "$recipe" "$changed" <<'PY'
import sys
text = open(sys.argv[1]).read().rstrip("\n").split("\n")
# Insert a harmless option into the last stage's options block.
idx = max(i for i, l in enumerate(text) if l.strip() == "options:" )
text.insert(idx + 1, " " * (len(text[idx]) - len(text[idx].lstrip()) + 2) + "bench_marker: \"%s\"" % __import__("time").time())
open(sys.argv[2], "w").write("\n".join(text) + "\n")
PY
chown "$OAK_E2E_USER" "$changed"
WORK_NAME=rebuilt build last-stage-changed "$changed"
t_changed=$SECONDS_TAKEN
sudo rm -rf --one-file-system "$(oak_workdir rebuilt)"

sudo du -sh "$cache" | awk '{ print "cache size: " $1 }'

# validate of one recipe, and list of 1,000 recipes.
vdir=$jobs/many
mkdir -p "$vdir/recipes"
for i in $(seq 1 1000); do sed "s/^name: .*/name: r$i/" "$recipe" >"$vdir/recipes/r$i.yml"; done
chown -R "$OAK_E2E_USER" "$vdir"
t0=$(now)
for _ in $(seq 1 20); do (cd "$vdir" && "$OAKRUNE" validate "recipes/r1.yml" >/dev/null); done
t_validate=$(python3 -c "print(f'{($(now) - $t0) / 20 * 1000:.1f}')")
t0=$(now)
(cd "$vdir" && "$OAKRUNE" list >/dev/null)
t_list=$(python3 -c "print(f'{$(now) - $t0:.2f}')")

python3 - <<PY
nocache, cold, warm, warm_fresh, changed = $t_nocache, $t_cold, $t_warm, $t_warm_fresh, $t_changed
last, image = $t_last, $t_image
own = $own_nocache
def row(name, value, target, ok):
    print(f"{name:<44} {value:<24} target {target:<18} {'met' if ok else 'MISSED'}")
print()
row("warm / cold", f"{warm:.1f} / {nocache:.1f} = {warm / nocache:.1%}", "<= 5 %", warm <= 0.05 * nocache)
row("  in a fresh work directory", f"{warm_fresh:.1f} / {nocache:.1f} = {warm_fresh / nocache:.1%}", "<= 10 %",
    warm_fresh <= 0.10 * nocache)
row("last stage changed", f"{changed:.1f} s", f"<= {last}+{image}+5 s", changed <= last + image + 5)
print(f"medians of {$rounds} rounds; without the cache: ${nocache_times[*]} s; with it: ${cold_times[*]} s")
row("cold with cache / cold without", f"{cold:.1f} / {nocache:.1f} = {cold / nocache:.1%}", "<= 102 %", cold <= 1.02 * nocache)
# The stores' own time is what the cache adds to a cold build.
row("  of which storing entries", f"{$t_stores:.1f} s = {$t_stores / nocache:.1%}", "<= 5 %", $t_stores <= 0.05 * nocache)
row("tool's own CPU / cold build", f"{own:.2f} / {nocache:.1f} = {own / nocache:.2%}", "<= 1 %", own <= 0.01 * nocache)
# With the cache the tool also checksums every archive it writes.
row("  with the cache", f"{$own_cache:.2f} / {cold:.1f} = {$own_cache / cold:.2%}", "<= 1 %", $own_cache <= 0.01 * cold)
row("validate of one recipe", "$t_validate ms", "<= 10 ms", $t_validate <= 10)
row("list of 1,000 recipes", "$t_list s", "<= 0.5 s", $t_list <= 0.5)
PY
sudo rm -rf --one-file-system "$jobs"
