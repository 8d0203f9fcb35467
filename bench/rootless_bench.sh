#!/bin/bash
# Builds without root against builds with sudo, as the ordinary test user (it has
# both passwordless sudo and subordinate ids; run scripts/e2e-up.sh first; run as root):
#
#   bench/rootless_bench.sh [RECIPE]      (default recipes/minimal.yml)
#
# 1. The price of a namespace per command: OAK_BENCH_CALLS (200) runs of `true` in
#    a fresh `unshare --map-auto --map-root-user` each, against as many joining one
#    held namespace with nsenter (what a userns build does).
# 2. Cold builds (--no-cache, fresh work directories) in sudo and userns mode,
#    interleaved, OAK_BENCH_ROUNDS (3) of each; medians and their ratio against
#    the target: userns within 10 % of sudo.
# 3. One more userns build counts its privileged commands (an nsenter wrapper
#    first on PATH), to put a figure on what a namespace per command would add.
# Work directories are /tmp/oak-bench-rootless-* (OAK_E2E_WORK_PREFIX to change).
set -euo pipefail
export OAK_E2E_WORK_PREFIX=${OAK_E2E_WORK_PREFIX:-/tmp/oak-bench-rootless-}
. "$(dirname "$0")/../tests/e2e/lib.sh"

recipe_src=${1:-$OAK_REPO/recipes/minimal.yml}
rounds=${OAK_BENCH_ROUNDS:-3}
calls=${OAK_BENCH_CALLS:-200}
jobs=$(oak_workdir jobs)
recipe=$(oak_recipe "$recipe_src" "$jobs")
now() { date +%s.%N; }
median() { python3 -c 'import statistics, sys; print(f"{statistics.median(map(float, sys.argv[1:])):.1f}")' "$@"; }

# 1. Per-command namespaces against one held namespace.
per_command=$(oak_as_user bash -c "s=\$(date +%s.%N); for i in \$(seq $calls); do unshare --map-auto --map-root-user true; done; e=\$(date +%s.%N); echo \"\$s \$e\"")
held=$(oak_as_user bash -c "exec 3< <(sleep 600); unshare --map-auto --map-root-user cat <&3 >/dev/null & h=\$!; sleep 0.3;
  s=\$(date +%s.%N); for i in \$(seq $calls); do nsenter --target \$h --user -- true; done; e=\$(date +%s.%N);
  kill \$h; echo \"\$s \$e\"")
ms() { python3 -c "import sys; s, e = map(float, sys.argv[1:]); print(f'{(e - s) * 1000 / $calls:.2f}')" $1; }
per_ms=$(ms "$per_command")
held_ms=$(ms "$held")
echo "namespace per command: $per_ms ms a command; one held namespace (nsenter): $held_ms ms a command"

# 2. Cold builds, interleaved.
build() { # NAME MODE
  local work start
  work=$(oak_workdir "$1")
  start=$(now)
  oak_as_user "$OAKRUNE" --privilege "$2" build --no-cache --work-dir "$work" "$recipe" >"$jobs/$1.out" 2>"$jobs/$1.err" \
    || { tail -20 "$jobs/$1.err"; fail "build $1 failed"; }
  TAKEN=$(python3 -c "print(f'{$(now) - $start:.1f}')")
  printf '%-12s %6s s\n' "$1" "$TAKEN"
  sudo rm -rf --one-file-system "$work"
}
sudo_times=() userns_times=()
for ((i = 1; i <= rounds; i++)); do
  build "sudo-$i" sudo
  sudo_times+=("$TAKEN")
  build "userns-$i" userns
  userns_times+=("$TAKEN")
done
s=$(median "${sudo_times[@]}")
u=$(median "${userns_times[@]}")
ratio=$(python3 -c "print(f'{$u / $s * 100:.1f}')")
echo "cold build median: sudo $s s, userns $u s: userns is $ratio % of sudo (target <= 110 %)"

# 3. How many privileged commands a build runs.
wrap=$jobs/wrap
mkdir -p "$wrap"
cat >"$wrap/nsenter" <<SH
#!/bin/sh
echo x >> "$jobs/nsenter.count"
exec /usr/bin/nsenter "\$@"
SH
chmod 0755 "$wrap/nsenter"
chown -R "$OAK_E2E_USER": "$wrap"
work=$(oak_workdir count)
OAK_USER_PATH=$wrap:$OAK_USER_PATH oak_as_user "$OAKRUNE" --privilege userns build --no-cache --work-dir "$work" \
  "$recipe" >"$jobs/count.out" 2>"$jobs/count.err" || { tail -20 "$jobs/count.err"; fail "counting build failed"; }
n=$(wc -l <"$jobs/nsenter.count")
extra=$(python3 -c "print(f'{$n * ($per_ms - $held_ms) / 1000:.2f}')")
echo "privileged commands in one build: $n; a namespace per command would add about $extra s"
sudo rm -rf --one-file-system "$work" "$jobs"
