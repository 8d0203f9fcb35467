#!/bin/bash
# Traces builds: every host program the tool starts (perf's process events: its
# exec and its exit) and every phase of its log, with start, end and seconds, for the
# disk step and the restore of a rebuild. As the ordinary test user with the
# loopback package proxy (run scripts/e2e-up.sh first; run as root):
#
#   bench/trace_build.sh [RECIPE]     (default recipes/minimal.yml)
#
# Three builds share one stage cache: a cold one, then the last stage's options
# changed in the same work directory, then the same change in a new work
# directory. For each the table lists the programs that ran from the end of the
# stages on (the disk step) and those of the restore, longest first, and the
# phases the log's timestamps give. OAK_TRACE_ALL=1 lists every program.
# Work directories are /tmp/oak-bench-* (OAK_E2E_WORK_PREFIX to change).
set -euo pipefail
export OAK_E2E_WORK_PREFIX=${OAK_E2E_WORK_PREFIX:-/tmp/oak-bench-}
. "$(dirname "$0")/../tests/e2e/lib.sh"

recipe_src=${1:-$OAK_REPO/recipes/minimal.yml}
jobs=$(oak_workdir trace-jobs)
recipe=$(oak_recipe "$recipe_src" "$jobs")
cache=$jobs/cache
changed=$jobs/changed.yml
python3 - "$recipe" "$changed" <<'PY'
import sys, time
text = open(sys.argv[1]).read().rstrip("\n").split("\n")
idx = max(i for i, l in enumerate(text) if l.strip() == "options:")
text.insert(idx + 1, " " * (len(text[idx]) - len(text[idx].lstrip()) + 2) + f'trace_marker: "{time.time()}"')
open(sys.argv[2], "w").write("\n".join(text) + "\n")
PY
chown "$OAK_E2E_USER" "$changed"

traced() { # NAME WORK RECIPE
  local name=$1 work=$2 file=$3 wall
  wall=$(date +%s.%N)
  echo "$wall" >"$jobs/$name.wall"
  # Process events of the whole machine, kept to the build's own processes below.
  perf record -q -e sched:sched_process_exec -e sched:sched_process_exit -e sched:sched_process_fork -a \
    -o "$jobs/$name.perf" -- \
    sudo -u "$OAK_E2E_USER" -H env APT_CACHER_NG_URL="$APT_CACHER_NG_URL" PATH="/usr/sbin:/usr/bin:/sbin:/bin" \
    "$OAKRUNE" --verbose build --work-dir "$work" --cache-dir "$cache" "$file" >"$jobs/$name.out" 2>"$jobs/$name.err" ||
    { tail -20 "$jobs/$name.err"; fail "build $name failed"; }
  perf script -i "$jobs/$name.perf" 2>/dev/null >"$jobs/$name.events"
  python3 - "$jobs/$name.events" "$jobs/$name.err" "$name" "$wall" "${OAK_TRACE_ALL:-0}" "$OAKRUNE" <<'PY'
import datetime, re, sys
events, log, name, wall, every, tool = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5] == "1", sys.argv[6]
# One record per process (a pid the machine reuses is a new one): its parent
# record, its execs and its exit; perf gives the events in time order.
procs, current = [], {}
for line in open(events, errors="replace"):
    m = re.match(r"\s*(.+?)\s+(\d+)\s+\[\d+\]\s+([\d.]+): sched:(\w+): (.*)$", line)
    if not m:
        continue
    t, kind, rest = float(m.group(3)), m.group(4), m.group(5)
    f = dict(re.findall(r"(\w+)=(\S+)", rest))
    if kind == "sched_process_fork":
        procs.append({"parent": current.get(int(f["pid"])), "execs": [], "exit": None})
        current[int(f["child_pid"])] = len(procs) - 1
    elif kind == "sched_process_exec":
        pid = int(f["pid"])
        if pid not in current:
            procs.append({"parent": None, "execs": [], "exit": None})
            current[pid] = len(procs) - 1
        procs[current[pid]]["execs"].append((t, f["filename"].rsplit("/", 1)[-1], f["filename"]))
    elif kind == "sched_process_exit" and int(f["pid"]) in current:
        procs[current.pop(int(f["pid"]))]["exit"] = t
# The build's root: the first start of the tool, with every process below it.
root = next(i for i, p in enumerate(procs) if p["execs"] and p["execs"][-1][2] == tool)
def below(i):
    while i is not None:
        if i == root:
            return True
        i = procs[i]["parent"]
    return False
begin = procs[root]["execs"][0][0]
rows = []
for i, p in enumerate(procs):
    if i == root or not p["execs"] or p["exit"] is None or not below(i):
        continue
    names = [n for _, n, _ in p["execs"]]
    if names[-1] == "oakrune":
        continue
    rows.append((p["exit"] - p["execs"][0][0], p["execs"][0][0] - begin, "/".join(dict.fromkeys(names))))
phases = []
for line in open(log, errors="replace"):
    m = re.search(r'time="([^"]+)".*?msg="([^"]*)"', line)
    if m:
        at = datetime.datetime.fromisoformat(m.group(1).replace("Z", "+00:00")).timestamp() - wall
        phases.append((at, m.group(2)))
end = max([(procs[root]["exit"] or begin) - begin] + [r[1] + r[0] for r in rows])
def mark(pattern):
    found = [t for t, msg in phases if pattern in msg]
    return found[0] if found else None
print(f"== {name}: {end:.2f} s in all")
for label, lo, hi in (("restore (the stage cache's lines until the first stage)", mark("Stage cache:"), mark("Executing stage")),
                      ("disk step (from 'Creating final output image' on)", mark("Creating final output image"), end)):
    if lo is None:
        continue
    hi = end if hi is None else hi
    print(f"  {label}: {hi - lo:.2f} s")
    for secs, t, argv in sorted((r for r in rows if lo - 0.05 <= r[1] <= hi), reverse=True)[: (999 if every else 14)]:
        print(f"    {t:7.2f} +{secs:6.2f} s  {argv}")
print("  phases of the log (seconds until the next line, >= 0.1 s):")
for (t, msg), (t2, _) in zip(phases, phases[1:] + [(end, "")]):
    if t2 - t >= 0.1:
        print(f"    {t:7.2f} +{t2 - t:6.2f} s  {msg[:100]}")
PY
}

echo "recipe: $recipe_src   tool: $OAKRUNE"
echo "uptime: $(uptime)"
work=$(oak_workdir trace-same)
traced cold "$work" "$recipe"
traced same-dir-changed "$work" "$changed"
fresh=$(oak_workdir trace-fresh)
traced new-dir-changed "$fresh" "$changed"
if [ "${OAK_BENCH_KEEP:-0}" = 1 ]; then echo "traces and logs kept in $jobs"; else sudo rm -rf --one-file-system "$jobs"; fi
sudo rm -rf --one-file-system "$work" "$fresh"
