#!/usr/bin/env bash
# Runs every test tier: installs what is missing, builds with sanitizers and
# runs the unit and integration tests, then builds the Release tool and runs
# the end-to-end tests against the real programs (tests/e2e/run.sh).
#
#   OAK_SKIP_E2E=1   stop after the unit and integration tests
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/common.sh"

jobs=$(nproc)
bash "$here/setup.sh" --debug --no-release
# Some integration tests run the tool as the ordinary user with sudo.
bash "$here/e2e-up.sh" --user-only
log "unit and integration tests (Debug, ASan/UBSan)"
ctest --test-dir "$repo/${OAK_DEBUG_BUILD_DIR:-build-debug}" --output-on-failure -j "$jobs"

[ -z "${OAK_SKIP_E2E:-}" ] || exit 0
bash "$here/setup.sh"
log "end-to-end tests"
OAKRUNE_BIN="$repo/${OAK_BUILD_DIR:-build}/oakrune" bash "$repo/tests/e2e/run.sh"
