#!/usr/bin/env bash
# The environment the other scripts rely on: the registry serves the base
# image to the test user's rootless podman, and the caching proxy answers,
# including for the rewritten form of an https mirror.
. "$(dirname "$0")/lib.sh"

oak_as_user podman pull -q "$OAK_E2E_IMAGE" >/dev/null || fail "podman pull $OAK_E2E_IMAGE as $OAK_E2E_USER"
arch=$(oak_as_user podman image inspect --format '{{.Architecture}}' "$OAK_E2E_IMAGE")
assert_eq amd64 "$arch" "architecture of the pulled image"
pass "registry serves $OAK_E2E_IMAGE to $OAK_E2E_USER"

curl -s --connect-timeout 5 --max-time 10 -o /dev/null "$APT_CACHER_NG_URL" || fail "apt-cacher-ng does not answer at $APT_CACHER_NG_URL"
mirror_path=${OAK_E2E_MIRROR#https://}
code=$(curl -s --max-time 60 -o /dev/null -w '%{http_code}' "$APT_CACHER_NG_URL/HTTPS///$mirror_path/dists/trixie/InRelease")
assert_eq 200 "$code" "trixie InRelease through the proxy"
pass "apt-cacher-ng answers at $APT_CACHER_NG_URL"

oak_as_user sudo -n true || fail "$OAK_E2E_USER has no passwordless sudo"
pass "$OAK_E2E_USER has passwordless sudo"
