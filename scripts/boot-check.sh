#!/usr/bin/env bash
# Old name of the boot check: `oakrune boot --accel tcg [OPTIONS] IMAGE` (README: "Check that an image boots").
exec "${OAKRUNE_BIN:-$(dirname "${BASH_SOURCE[0]}")/../build/oakrune}" boot --accel tcg "$@"
