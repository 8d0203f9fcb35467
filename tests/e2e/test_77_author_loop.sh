#!/bin/bash
# e2e-weight: 7 (longest first when scripts run side by side)
# The recipe author's loop. A build whose stage 3 of 4 fails (a package that does not
# exist) opens, with --shell-on-failure on a real terminal (tmux), a shell in that
# stage's tree: Ctrl-C reaches the shell, the tree is the image's system with stage 2's
# package lists, and exiting ends the build with status 1, with no entry for stage 3.
# The fixed recipe resumes after stage 2 and gives the image a clean build gives
# (SOURCE_DATE_EPOCH). `oakrune shell --stage 2 -- dpkg -l systemd-sysv` builds what
# is missing, prints the package and leaves no scratch tree behind. `oakrune test` boots
# the clean build's image and runs the recipe's tests: passes, a failure, a timeout.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

command -v tmux >/dev/null || fail "tmux is not installed (scripts/setup.sh installs it)"
jobdir=$(oak_workdir loop-job)
session=oak-loop-$$
trap 'tmux kill-session -t "$session" 2>/dev/null || true; sudo rm -rf --one-file-system "$OAK_E2E_CACHE_HOME"' EXIT
epoch=1700000000

# The minimal recipe's first two stages (with sudo), then the users and the kernel: it boots.
recipe() { # FILE THIRD_STAGE
  {
    sed -n '/^name:/,/^stages:/p' "$OAK_REPO/recipes/minimal.yml" | sed "s|^base-image:.*|base-image: $OAK_E2E_IMAGE|"
    # sudo too, for the test that runs as root.
    awk '/^  - type:/ { n++ } n >= 1 && n <= 2' "$OAK_REPO/recipes/minimal.yml" | sed 's/packages: \[systemd-sysv,/packages: [sudo, systemd-sysv,/'
    printf '%s\n' "$2"
    printf '  - type: org.millrace.debian.kernel\n    options:\n      kernel_package: linux-image-amd64\n      initramfs: true\n'
    printf 'output:\n  formats: [raw]\n  size: 2G\n'
    # Run in the booted image by oakrune test; they take no part in the image.
    cat <<'TESTS'
tests:
  - name: the system is up
    run: systemctl is-system-running --wait || true
    expect:
      output: "^(running|degraded)"
  - name: the user exists
    run: id -u debian
    expect:
      output: "^1[0-9]{3}$"
  - name: sudo gives root
    as: root
    run: test "$(id -u)" = 0 && echo root-ok
    expect:
      output: root-ok
  - name: a package that is not there
    run: dpkg -s oak-no-such-package
  - name: a test that hangs
    run: sleep 30
    timeout: 3
TESTS
  } >"$1"
  chown "$OAK_E2E_USER" "$1"
}
recipe "$jobdir/broken.yml" '  - type: org.millrace.debian.apt
    options:
      packages: [oak-no-such-package]'
recipe "$jobdir/fixed.yml" '  - type: org.millrace.debian.users
    options:
      users:
        users:
          debian:
            password: debian
            shell: /bin/bash
            groups: [sudo]'
grep -c '^  - type:' "$jobdir/fixed.yml" | grep -qx 4 && grep -q 'packages: \[sudo, systemd-sysv' "$jobdir/fixed.yml" ||
  fail "could not write the recipes"

loop=$(oak_workdir loop-build)
clean=$(oak_workdir loop-clean)
shellwork=$(oak_workdir loop-shell)
shellcache=$(oak_workdir loop-shell-cache)

# The clean build and the shell on another cache run meanwhile: they share nothing.
oak_as_user env SOURCE_DATE_EPOCH=$epoch "$OAKRUNE" build --no-cache --work-dir "$clean" "$jobdir/fixed.yml" \
  >"$jobdir/clean.out" 2>&1 &
clean_pid=$!
minimal=$(oak_recipe "$OAK_REPO/recipes/minimal.yml" "$jobdir")
shell_once() { # OUT
  oak_as_user "$OAKRUNE" shell --work-dir "$shellwork" --cache-dir "$shellcache" --stage 2 "$minimal" \
    -- dpkg -l systemd-sysv >"$1" 2>"$1.err"
}
shell_once "$jobdir/shell1.out" &
shell_pid=$!

# The failing build on a terminal. Its output is logged as it comes.
tmux new-session -d -s "$session" -x 200 -y 50 bash
tmux pipe-pane -t "$session" -o "cat >> '$jobdir/tty.log'"
tmux send-keys -t "$session" "cd '$jobdir' && sudo -u '$OAK_E2E_USER' -H env PATH='$OAK_USER_PATH' \
APT_CACHER_NG_URL='$APT_CACHER_NG_URL' XDG_CACHE_HOME='$OAK_E2E_CACHE_HOME' SOURCE_DATE_EPOCH=$epoch \
'$OAKRUNE' build --shell-on-failure --work-dir '$loop' broken.yml; echo \"build-status=\$?\" > status" Enter
wait_for() { # TEXT SECONDS
  local i
  for ((i = 0; i < $2; i++)); do
    grep -qF -- "$1" "$jobdir/tty.log" 2>/dev/null && return 0
    sleep 1
  done
  tail -40 "$jobdir/tty.log" >&2 || true
  fail "no \"$1\" on the terminal within $2 s"
}
wait_for "A shell in the tree of stage 3" 600
sleep 2
tmux send-keys -t "$session" "sleep 60" Enter
sleep 2
tmux send-keys -t "$session" C-c
tmux send-keys -t "$session" "echo interrupted-\$?" Enter
wait_for "interrupted-130" 30
tmux send-keys -t "$session" "cat /etc/os-release; ls /var/lib/apt/lists; touch /oak-shell-was-here" Enter
wait_for "_Packages" 30
tmux send-keys -t "$session" "exit" Enter
for ((i = 0; i < 60; i++)); do [ -s "$jobdir/status" ] && break; sleep 1; done
assert_eq "build-status=1" "$(cat "$jobdir/status" 2>/dev/null)" "the build's status after the shell"
log=$(cat "$jobdir/tty.log")
assert_contains "$log" 'PRETTY_NAME="Debian GNU/Linux'
assert_contains "$log" "The shell exited with status 0; the build failed"
assert_contains "$log" "oak-no-such-package"
pass "a failed stage opens a shell in its tree on a terminal; Ctrl-C reaches the shell; exit fails the build"

listed=$(oak_as_user "$OAKRUNE" cache list)
assert_contains "$listed" "2 entries"
assert_not_contains "$listed" "3/4"
pass "the cache keeps stages 1 and 2 of the failed build and nothing of stage 3"

oak_as_user env SOURCE_DATE_EPOCH=$epoch "$OAKRUNE" build --work-dir "$loop" "$jobdir/fixed.yml" >"$jobdir/fixed.out" 2>&1 ||
  { tail -30 "$jobdir/fixed.out"; fail "the fixed build failed"; }
fixed=$(cat "$jobdir/fixed.out")
assert_contains "$fixed" "Resumed after stage 2"
[ "$(grep -c 'restored from cache' "$jobdir/fixed.out")" -ge 1 ] || fail "the fixed build restored nothing"
sudo test ! -e "$loop/rootfs/oak-shell-was-here" || fail "the shell's file reached the fixed build's tree"
wait "$clean_pid" || { tail -30 "$jobdir/clean.out"; fail "the clean build failed"; }
cmp "$loop/output/minimal.img" "$clean/output/minimal.img" || fail "the resumed image differs from the clean build's"
pass "the fixed recipe resumes after stage 2 and its image equals a clean build's"

# The clean build's image, booted once for its tests: three pass, two fail.
printf 'debian\n' >"$jobdir/password" && chown "$OAK_E2E_USER" "$jobdir/password"
status=0
oak_as_user "$OAKRUNE" test --accel tcg --recipe "$jobdir/fixed.yml" --password-file "$jobdir/password" \
  --junit "$jobdir/report.xml" --json --keep-log "$jobdir/test-console.log" "$clean/output/minimal.img" \
  >"$jobdir/test.json" 2>"$jobdir/test.err" || status=$?
assert_eq 1 "$status" "oakrune test's status with failing tests"
xmllint --noout --schema "$OAK_REPO/tests/e2e/data/junit.xsd" "$jobdir/report.xml" ||
  { cat "$jobdir/report.xml"; fail "the JUnit report does not validate"; }
/usr/bin/python3 - "$jobdir/test.json" "$jobdir/report.xml" <<'PY' || { cat "$jobdir/test.json"; tail -20 "$jobdir/test-console.log"; fail "the test results"; }
import json, sys
import xml.etree.ElementTree as ET
doc = json.load(open(sys.argv[1]))
status = {t["name"]: t["status"] for t in doc["tests"]}
assert status == {"the system is up": "passed", "the user exists": "passed", "sudo gives root": "passed",
                  "a package that is not there": "failed", "a test that hangs": "failed"}, status
by = {t["name"]: t for t in doc["tests"]}
assert "oak-no-such-package" in by["a package that is not there"]["output"], by["a package that is not there"]
assert by["a test that hangs"]["reason"] == "timed out after 3 s", by["a test that hangs"]
assert doc["exit_code"] == 1 and not doc["success"], doc
suite = ET.parse(sys.argv[2]).getroot().find("testsuite")
assert suite.get("tests") == "5" and suite.get("failures") == "2", suite.attrib
PY
table=$(cat "$jobdir/test.err")
assert_contains "$table" "the system is up             pass"
assert_contains "$table" "a test that hangs            FAIL"
assert_contains "$table" "❌ a test that hangs: timed out after 3 s"
pass "oakrune test runs the recipe's tests in the booted image: table, JUnit (schema-valid), JSON, status 1 on failures"

wait "$shell_pid" || { cat "$jobdir/shell1.out.err" >&2; fail "oakrune shell failed"; }
assert_contains "$(cat "$jobdir/shell1.out")" "ii  systemd-sysv"
assert_contains "$(cat "$jobdir/shell1.out.err")" "Executing stage 2/2"
shell_once "$jobdir/shell2.out" || { cat "$jobdir/shell2.out.err" >&2; fail "the second oakrune shell failed"; }
assert_contains "$(cat "$jobdir/shell2.out")" "ii  systemd-sysv"
assert_not_contains "$(cat "$jobdir/shell2.out.err")" "Executing stage"
left=$(find "$shellwork" -maxdepth 1 -name 'shell-*')
assert_eq "" "$left" "scratch trees left in the work directory"
status=0
oak_as_user "$OAKRUNE" shell --work-dir "$shellwork" --cache-dir "$shellcache" --stage 2 "$minimal" -- sh -c 'exit 7' \
  >/dev/null 2>&1 || status=$?
assert_eq 7 "$status" "the command's exit status"
pass "oakrune shell builds the missing stages, runs the command in stage 2's tree, passes its status on, leaves nothing"

oak_release_leftovers "$loop"
oak_release_leftovers "$clean"
sudo rm -rf --one-file-system "$loop" "$clean" "$shellwork" "$shellcache" "$jobdir"
