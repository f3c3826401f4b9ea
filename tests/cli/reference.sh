#!/usr/bin/env bash
# The command line's reference against its parser: the bash completion and
# the manual page offer every subcommand and option that --help lists, and
# nothing else; the completion works with and without the bash-completion
# package; the page renders without a warning.
#   reference.sh PROGRAM COMPLETION MANPAGE
set -uo pipefail
program=$1 completion=$2 manpage=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The options and subcommands that `PROGRAM WORDS... --help` lists, sorted.
from_help() {
  "$program" "$@" --help | awk '
    /^[A-Z][a-z]+:$/ { kind = $1; next }
    kind == "Options:" && /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) if (names[i] ~ /^--/) print names[i] }
    kind == "Subcommands:" && /^  [a-z]/ { print $1 }' | sort
}

# What the completion offers after `qm-tav-r8 WORDS... ` (an empty word),
# sorted; with the bash-completion package when BASH_COMPLETION is set.
completed() {
  bash -c '
    complete() { :; }
    [ -n "${BASH_COMPLETION:-}" ] && source "$BASH_COMPLETION"
    source "$0"
    COMP_WORDS=(qm-tav-r8 "$@" "")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _qm_tav_r8
    printf "%s\n" "${COMPREPLY[@]}"' "$completion" "$@" | sort
}

paths=("" open-door listen events audit journal "journal info" "journal prune" "journal backup" "journal vacuum" agent
       "agent run" "agent call")
# The faces a build may lack (no libmosquitto, no OpenSSL): offered by the
# completion all the same.
unbuilt='^$'
if "$program" --help | grep -q '^  bridge '; then
  paths+=(bridge)
else
  unbuilt="$unbuilt|^bridge\$"
fi
if "$program" --help | grep -q '^  web '; then
  paths+=(web "web user" "web user add" "web user passwd" "web user role" "web user remove" "web user list")
else
  unbuilt="$unbuilt|^web\$"
fi
for bc in "" /usr/share/bash-completion/bash_completion; do
  if [ -n "$bc" ] && [ ! -f "$bc" ]; then
    echo "no bash-completion package here: its case left out"
    continue
  fi
  for path in "${paths[@]}"; do
    # shellcheck disable=SC2086
    want=$(from_help $path | grep -v '^--help$')
    # shellcheck disable=SC2086
    got=$(BASH_COMPLETION=$bc completed $path | grep -Ev -e '^--help$' -e "$unbuilt")
    [ "$want" == "$got" ] \
      || fail "completion of '${path:-(none)}'${bc:+ with bash-completion}: wants [$(echo $want)], offers [$(echo $got)]"
  done
done
# Values: the formats each takes, and file names for a path.
[ "$(completed events --format | tr '\n' ' ')" == "csv jsonl pcap text " ] || fail "events --format"
[ "$(completed audit --format | tr '\n' ' ')" == "csv jsonl text " ] || fail "audit --format"
[ "$(completed listen --format | tr '\n' ' ')" == "jsonl text " ] || fail "listen --format"
[ "$(completed web user add --role | tr '\n' ' ')" == "admin viewer " ] || fail "web user add --role"

# The page: every subcommand and option there, rendered without a warning.
page=$(MANWIDTH=200 man -l "$manpage" 2>/dev/null) || fail "man cannot show $manpage"
for path in "${paths[@]}"; do
  # shellcheck disable=SC2086
  for item in $(from_help $path); do
    grep -qe "$item" <<<"$page" || fail "the manual page lacks '$item' (${path:-top})"
  done
done
warnings=$(groff -man -Tutf8 -ww "$manpage" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "groff warns: $warnings"

[ $failures -eq 0 ] && echo "PASS: completion and manual page match --help"
exit $((failures > 0))
