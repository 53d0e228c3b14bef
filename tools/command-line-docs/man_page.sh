#!/usr/bin/env bash
# Writes tarn-cli's man page with help2man from the program's own texts: its
# --help and --version, its description as the NAME line, and a COMMANDS
# section holding each command's --help as printed, in the table's order.
#
#   man_page.sh TARN_CLI COMMAND_LINE_DOCS HELP2MAN OUT
set -euo pipefail
cli="$1" docs="$2" help2man="$3" out="$4"

# Text as roff: backslashes and hyphens escaped, a line that starts with a
# control character guarded.
roff() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^[.']/\\\\\&&/"; }

description="$("$docs" description)"
commands="$("$docs" commands)"
include="$out.h2m"
{
  printf '[NAME]\ntarn-cli \\- %s\n' "$(roff <<<"$description")"
  printf '[COMMANDS]\n'
  for command in $commands; do
    help="$("$cli" "$command" --help)"
    printf '.SS %s\n.nf\n%s\n.fi\n' "$(roff <<<"$command")" "$(roff <<<"$help")"
  done
} >"$include"
"$help2man" --no-info --include="$include" --output="$out.tmp" "$cli"
mv "$out.tmp" "$out"
