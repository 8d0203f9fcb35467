#!/bin/bash
# The five configuration stages against the real tree, as the ordinary user: the
# sources stage points APT at the loopback proxy (trixie-updates and
# trixie-security too), apt installs real packages from it, the finished image
# names the mirror itself, and the account, its password, the generated locales and the timezone link
# are really there afterwards.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

work=$(oak_workdir config-stages)
jobdir=$(oak_workdir config-stages-job)
password='e2e pa$$ "word"'
user=e2euser

oak_write_recipe "$jobdir/recipe.yml" config-stages-e2e <<YAML
  - type: org.millrace.debian.sources
    options:
      mirror: $OAK_E2E_MIRROR
      components: [main]
      updates: true
      security: true
  - type: org.millrace.debian.apt
    options:
      packages: [less, locales, tzdata]
      update: true
      clean: true
  - type: org.millrace.debian.users
    options:
      users:
        users:
          $user:
            uid: 1500
            groups: [audio, video]
            comment: E2E user
            password: '$password'
  - type: org.millrace.debian.locale
    options:
      language: de_DE.UTF-8
      additional_locales: [en_US.UTF-8]
  - type: org.millrace.debian.timezone
    options:
      timezone: Europe/Berlin
YAML

if ! oak_as_user "$OAKRUNE" build --work-dir "$work" "$jobdir/recipe.yml" > "$jobdir/build.out" 2> "$jobdir/build.err"; then
  tail -40 "$jobdir/build.err"
  fail "build with the configuration stages failed"
fi
err=$(cat "$jobdir/build.err")
i=0
for stage in sources apt users locale timezone; do
  assert_file "$work/stages/0$i-org.millrace.debian.$stage/$stage-completed" "$stage marker"
  i=$((i + 1))
done
check_no_leftovers "$work"
pass "all five configuration stages completed"

root="$work/rootfs"
# During the build the lines went through the proxy: the cached state after the
# sources stage holds them as the stage wrote them.
entry=$(dirname "$(grep -l '"stage": 1,' "$OAK_E2E_CACHE_HOME"/oakrune/v3/*/entry.json | head -1)")
during=$(sudo tar -xOf "$entry/tree.tar" ./etc/apt/sources.list ./etc/apt/sources.list.d/trixie-security.list)
proxied=${OAK_E2E_MIRROR/#https:\/\//$APT_CACHER_NG_URL/HTTPS///}
assert_contains "$during" "deb $proxied trixie main" "sources.list went through the proxy"
assert_contains "$during" "deb ${proxied%/debian}/debian-security trixie-security main"
assert_contains "$err" "apt-cacher-ng detected at: $APT_CACHER_NG_URL (optional enhancement)"
assert_eq "deb $OAK_E2E_MIRROR trixie main" "$(sudo cat "$root/etc/apt/sources.list")" "the image's sources.list"
assert_eq "deb $OAK_E2E_MIRROR trixie-updates main" \
  "$(sudo cat "$root/etc/apt/sources.list.d/trixie-updates.list")" "the image's updates source"
assert_eq "deb ${OAK_E2E_MIRROR%/debian}/debian-security trixie-security main" \
  "$(sudo cat "$root/etc/apt/sources.list.d/trixie-security.list")" "the image's security source"
if sudo grep -rq '127\.0\.0\.1' "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d"; then
  fail "the image's sources still name the proxy"
fi
pass "the image's sources name the mirror (the proxy served the build only)"
sudo chroot "$root" dpkg -s less | grep -q '^Status: install ok installed' || fail "less is not installed in the tree"
pass "packages installed through the proxy"

entry=$(sudo grep "^$user:" "$root/etc/passwd") || fail "no passwd entry"
IFS=: read -r _ _ uid _ gecos home shell <<< "$entry"
assert_eq 1500 "$uid" "uid"
assert_eq /bin/bash "$shell" "shell"
assert_eq "/home/$user" "$home" "home"
assert_eq "E2E user" "$gecos" "comment"
sudo test -d "$root/home/$user" || fail "home directory not created"
for group in audio video; do
  sudo grep -E "^$group:[^:]*:[0-9]+:(.*,)?$user(,|\$)" "$root/etc/group" > /dev/null ||
    fail "$user is not in group $group"
done
hash=$(sudo grep "^$user:" "$root/etc/shadow" | cut -d: -f2)
case "$hash" in '$'*) ;; *) fail "no password hash for $user" ;; esac
# The host's crypt knows every scheme the tree's chpasswd may choose (yescrypt, SHA-512).
python3 -W ignore - "$hash" "$password" <<'PY' || fail "the password does not verify against etc/shadow"
import crypt, sys
h, p = sys.argv[1], sys.argv[2]
sys.exit(0 if crypt.crypt(p, h) == h else 1)
PY
for stream in "$jobdir/build.out" "$jobdir/build.err"; do
  if grep -qF "$password" "$stream"; then fail "the password appears in $(basename "$stream")"; fi
done
pass "user with uid 1500, groups, comment and a password that verifies; password in no output"

locales=$(sudo chroot "$root" locale -a)
assert_contains "$locales" "de_DE.utf8" "generated locales"
assert_contains "$locales" "en_US.utf8" "generated locales"
assert_eq "LANG=de_DE.UTF-8" "$(sudo cat "$root/etc/default/locale")" "default locale"
pass "locales generated, LANG set"

assert_eq "/usr/share/zoneinfo/Europe/Berlin" "$(sudo readlink "$root/etc/localtime")" "localtime link"
assert_eq "Europe/Berlin" "$(sudo cat "$root/etc/timezone")" "timezone file"
sudo test -f "$root/usr/share/zoneinfo/Europe/Berlin" || fail "the zone file is not in the tree"
pass "timezone Europe/Berlin linked"
