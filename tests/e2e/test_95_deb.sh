#!/bin/bash
# e2e-weight: 10 (longest first when scripts run side by side)
# The tool as a Debian user gets it: scripts/package.sh builds the package out of
# a copy (the checkout stays as it was), apt installs it with its dependencies,
# man and the shell completions find their files, and the installed
# /usr/bin/oakrune builds the minimal recipe as the ordinary user (and boots the
# image when that binary has a boot command). The package is removed afterwards,
# so later tests use the freshly built binary again.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

repo=$OAK_REPO
version=$(sed -n 's/^project(oakrune VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
jobdir=$(oak_workdir deb-job)

if dpkg-query -W -f='${db:Status-Status}' oakrune 2>/dev/null | grep -qx installed; then
  fail "oakrune is installed already; this test installs and removes its own package"
fi
remove_package() {
  if dpkg-query -W -f='${db:Status-Status}' oakrune 2>/dev/null | grep -qx installed; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=300 oakrune >/dev/null ||
      echo "FAIL: could not remove the oakrune package" >&2
  fi
}
trap remove_package EXIT

# --- the package, built out of a copy ---------------------------------------
status_before=$(git -c safe.directory="$repo" -C "$repo" status --porcelain --untracked-files=all 2>/dev/null || true)
start=$(date +%s)
bash "$repo/scripts/package.sh" >"$jobdir/package.log" 2>&1 || { tail -40 "$jobdir/package.log"; fail "scripts/package.sh failed"; }
echo "package: $(( $(date +%s) - start )) s"
deb=$repo/dist/oakrune_${version}_amd64.deb
assert_file "$deb"
assert_eq "$status_before" "$(git -c safe.directory="$repo" -C "$repo" status --porcelain --untracked-files=all 2>/dev/null || true)" \
  "the package build changed the checkout"
assert_eq "$version" "$(dpkg-deb -f "$deb" Version)" "package version"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in "podman | docker.io" sudo qemu-utils parted grub-pc-bin grub-efi-amd64-bin bubblewrap mtools libc6; do
  assert_contains "$depends" "$dep" "Depends"
done
lintian_tags=$(sed -n '/==> lintian/,$p' "$jobdir/package.log" | grep -E '^[EWIP]: ' || true)
echo "lintian: ${lintian_tags:-no tags}"
pass "scripts/package.sh built $(basename "$deb") ($(stat -c %s "$deb") bytes), checkout untouched, lintian without errors"

# --- installed by apt ---------------------------------------------------------
# Without recommends: the GRUB EFI package would bring the signed boot chain onto
# this shared machine, which changes how grub-install lays out EFI files.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" \
  >"$jobdir/apt.log" 2>&1 || { tail -30 "$jobdir/apt.log"; fail "apt-get could not install $deb"; }
assert_eq "/usr/bin/oakrune" "$(command -v oakrune)" "installed tool on PATH"
assert_eq "oakrune version $version" "$(/usr/bin/oakrune --version)"
assert_contains "$(/usr/bin/oakrune version)" "oakrune v$version"

assert_eq "/usr/share/man/man1/oakrune.1.gz" "$(man -w oakrune)" "man -w"
man_text=$(MANWIDTH=80 man --warnings oakrune 2>"$jobdir/man.err")
[ ! -s "$jobdir/man.err" ] || fail "man warns: $(cat "$jobdir/man.err")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS "GLOBAL OPTIONS" ENVIRONMENT "EXIT STATUS" FILES "SEE ALSO"; do
  grep -qx "$section" <<<"$man_text" || fail "man page lacks the section $section"
done
assert_contains "$man_text" "--work-dir DIR"
assert_contains "$man_text" "APT_CACHER_NG_URL"

declare -A completion_files=(
  [bash]=/usr/share/bash-completion/completions/oakrune
  [zsh]=/usr/share/zsh/vendor-completions/_oakrune
  [fish]=/usr/share/fish/vendor_completions.d/oakrune.fish
)
for shell in bash zsh fish; do
  file=${completion_files[$shell]}
  assert_file "$file" "$shell completion"
  /usr/bin/oakrune completion "$shell" | cmp -s - "$file" || fail "$file differs from 'oakrune completion $shell'"
  if command -v "$shell" >/dev/null; then "$shell" -n "$file" || fail "$file does not parse in $shell"; fi
done
# The bash completion, loaded as bash-completion loads it, completes commands and options.
words=$(bash -c '. /usr/share/bash-completion/completions/oakrune
  COMP_WORDS=(oakrune bu); COMP_CWORD=1; _oakrune; echo "${COMPREPLY[*]}"
  COMP_WORDS=(oakrune build --wo); COMP_CWORD=2; _oakrune; echo "${COMPREPLY[*]}"')
assert_eq $'build\n--work-dir' "$words" "bash completion"
pass "installed: /usr/bin/oakrune $version, man page without warnings, completion files equal the tool's scripts"

# --- the installed tool builds the minimal recipe -------------------------------
work=$(oak_workdir deb)
cp "$repo/recipes/minimal.yml" "$jobdir/minimal.yml"
chown "$OAK_E2E_USER" "$jobdir/minimal.yml"
start=$(date +%s)
if ! oak_as_user bash -c "cd '$jobdir' && /usr/bin/oakrune build --work-dir '$work' minimal.yml" \
    >"$jobdir/build.out" 2>"$jobdir/build.err"; then
  tail -40 "$jobdir/build.err"
  fail "the installed tool did not build the minimal recipe"
fi
echo "build: $(( $(date +%s) - start )) s"
assert_contains "$(cat "$jobdir/build.out")" "✅ Build completed successfully!"
image=$work/output/minimal.img
assert_file "$image"
if head -c 64 "$image" | grep -q 'oakrune image:'; then
  fail "the build fell back to the placeholder: $(grep -i 'falling back' "$jobdir/build.err" | tail -1)"
fi
check_no_leftovers "$work"
pass "the installed tool built recipes/minimal.yml into a real disk image as $OAK_E2E_USER"

start=$(date +%s)
oak_as_user /usr/bin/oakrune boot --accel tcg "$image" >"$jobdir/boot.out" 2>"$jobdir/boot.err" ||
  { tail -30 "$jobdir/boot.out" "$jobdir/boot.err"; fail "the installed tool's boot of the image failed"; }
echo "boot: $(( $(date +%s) - start )) s"
pass "the installed tool booted the image to a login prompt"

remove_package
trap - EXIT
[ ! -e /usr/bin/oakrune ] || fail "/usr/bin/oakrune still there after apt-get remove"
pass "package removed"
