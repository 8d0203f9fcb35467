#!/bin/bash
# The built manual page renders with neither groff nor man reporting a warning,
# names every command of the built tool and every output format of its format
# table, and its examples name only recipes the source tree has.
#   man_page_renders.sh PAGE OAKRUNE SOURCE_DIR OAKRUNE_MAN
set -uo pipefail
page=$1 tool=$2 source_dir=$3 man_tool=$4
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

# The package description takes the same line (debian/rules), so it cannot drift either.
formats=$("$man_tool" --formats) || { echo "oakrune_man --formats failed"; exit 1; }
grep -qF "Multiple output formats ($formats)" "$page" || { echo "the page does not list the formats $formats"; exit 1; }

recipes=$(grep -o 'recipes/[A-Za-z0-9_.-]*\.yml' <<<"$text" | sort -u)
[ -n "$recipes" ] || { echo "no example names a recipe"; exit 1; }
for r in $recipes; do
  [ -f "$source_dir/$r" ] || { echo "an example names $r, which the source tree does not have"; exit 1; }
done
echo "renders cleanly; commands: $(tr '\n' ' ' <<<"$commands"); formats: $formats; recipes: $(tr '\n' ' ' <<<"$recipes")"
