#!/bin/bash
# The built manual page renders with neither groff nor man reporting a warning,
# and names every command of the built tool.
#   man_page_renders.sh PAGE OAKRUNE
set -uo pipefail
page=$1 tool=$2
command -v groff >/dev/null && command -v man >/dev/null || { echo "groff or man missing"; exit 77; }

warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
[ -z "$warnings" ] || { echo "groff: $warnings"; exit 1; }
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$errors") || { cat "$errors"; exit 1; }
[ ! -s "$errors" ] || { echo "man:"; cat "$errors"; exit 1; }

# The root help's command list, so a command the tree gains appears in the page too.
commands=$("$tool" --help | sed -n '/^Commands:/,/^$/p' | awk 'NF && !/^Commands:/ { print $1 }')
[ -n "$commands" ] || { echo "no commands in the help text"; exit 1; }
for c in $commands; do
  grep -q "^   $c\$" <<<"$text" || { echo "command $c has no subsection"; exit 1; }
done
echo "renders cleanly; commands: $(tr '\n' ' ' <<<"$commands")"
