#!/bin/bash
# The manual pages and the bash completion follow the tools' --help: every
# option, command, subcommand, format and environment variable that --help
# names is in the manual page and offered by the completion, and --version
# names each tool's version (and for moncli each module's build record).
#
# usage: docs_test.sh MONCLI MONSERVER MONCLI.1 MONSERVER.8 DIST-DIR VERSION
set -uo pipefail
moncli=$1 monserver=$2 moncli_man=$3 monserver_man=$4 dist=$5 version=$6
completion=/usr/share/bash-completion/bash_completion
if [[ ! -r $completion ]]; then
    echo "SKIP: bash-completion is not installed"
    exit 77
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The words the completion offers for the command line "$@" (its last word
# is the one being completed), one a line.
complete_line() {
    local script=$1; shift
    bash --norc --noprofile -c '
        source "$1"; source "$2"; shift 2
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        "$(complete -p "${COMP_WORDS[0]##*/}" | sed "s/.*-F \([^ ]*\) .*/\1/")"
        printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$script" "$@"
}

# The roff text with its escapes undone, as words to look for.
man_text() { sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\f(..//g; s/\\,//g; s/\\\///g' "$1"; }

long_options() { sed -n 's/^  \(-h,\)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p'; }

# moncli ---------------------------------------------------------------------
# The completion runs the tool by the name in the line: put moncli on PATH
# under its own name, beside its modules as in the build tree.
help=$("$moncli" --help) || fail "moncli --help failed"
man=$(man_text "$moncli_man")
offered=$(complete_line "$dist/moncli.bash-completion" "$moncli" --)
for option in $(long_options <<<"$help"); do
    grep -q -- "$option" <<<"$man" || fail "moncli(1) lacks $option"
    grep -qx -- "$option" <<<"$offered" || fail "moncli completion does not offer $option"
done
commands=$(sed -n '/^Commands:/,$s/^  \([^ ]*\)  (.*/\1/p' <<<"$help")
[[ -n $commands ]] || fail "moncli --help lists no commands"
offered=$(complete_line "$dist/moncli.bash-completion" "$moncli" "")
for command in $commands help; do
    grep -qx -- "$command" <<<"$offered" || fail "moncli completion does not offer the command $command"
done
for command in $commands; do
    grep -q "Command $command:" <<<"$man" || fail "moncli(1) lacks the command $command"
    usage=$("$moncli" help "$command" | head -n 1)
    grep -qF -- "moncli $usage" <<<"$man" || fail "moncli(1) lacks the usage of $command"
    offered=$(complete_line "$dist/moncli.bash-completion" "$moncli" "$command" -)
    for option in $(grep -o -- '--*[a-z][a-zA-Z-]*' <<<"$usage"); do
        grep -qx -- "$option" <<<"$offered" || fail "moncli completion does not offer $option of $command"
    done
done
formats=$(sed -n 's/^  --format [A-Z]*:{\([^}]*\)}.*/\1/p' <<<"$help" | tr , ' ')
[[ -n $formats ]] || fail "moncli --help names no formats"
offered=$(complete_line "$dist/moncli.bash-completion" "$moncli" --format "")
for format in $formats; do
    grep -qx -- "$format" <<<"$offered" || fail "moncli completion does not offer the format $format"
done
offered=$(complete_line "$dist/moncli.bash-completion" "$moncli" createeventdest -i 3 -p H)
grep -qx HOST8= <<<"$offered" || fail "moncli completion does not offer the property HOST8="
# The environment variables and exit statuses --help names.
environment=$(man_text "$moncli_man" | sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p')
for variable in $(grep -o 'MONCLI_[A-Z_]*' <<<"$help" | sort -u); do
    grep -q -- "$variable" <<<"$environment" || fail "moncli(1) ENVIRONMENT lacks $variable"
done
statuses=$(man_text "$moncli_man" | sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /p')
for status in $(sed -n '/^Exit status/,/^Defaults/p' <<<"$help" | grep -o '\b[0-9]\+ [a-z]' | cut -d' ' -f1); do
    grep -q -- "\b$status\b" <<<"$statuses" || fail "moncli(1) EXIT STATUS lacks $status"
done
# --version: moncli's own, then a build record for every module it lists.
versions=$("$moncli" --version)
[[ $(head -n 1 <<<"$versions") == "moncli $version" ]] || fail "moncli --version does not start with 'moncli $version'"
for command in $commands; do
    grep -q "^module $command $version$" <<<"$versions" || fail "moncli --version lacks the build record of $command"
done

# monserver ------------------------------------------------------------------
help=$("$monserver" --help) || fail "monserver --help failed"
man=$(man_text "$monserver_man")
subcommands=$(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' <<<"$help")
[[ -n $subcommands ]] || fail "monserver --help lists no subcommands"
offered=$(complete_line "$dist/monserver.bash-completion" "$monserver" "")
for sub in $subcommands; do
    grep -qx -- "$sub" <<<"$offered" || fail "monserver completion does not offer $sub"
    grep -q "Subcommand $sub:" <<<"$man" || fail "monserver(8) lacks the subcommand $sub"
    offered_options=$(complete_line "$dist/monserver.bash-completion" "$monserver" "$sub" -)
    section=$(sed -n "/Subcommand $sub:/,/Subcommand /p" <<<"$man")
    for option in $("$monserver" "$sub" --help | long_options); do
        grep -q -- "$option" <<<"$section" || fail "monserver(8) lacks $option of $sub"
        grep -qx -- "$option" <<<"$offered_options" || fail "monserver completion does not offer $option of $sub"
    done
done
for option in $(long_options <<<"$help"); do
    grep -q -- "$option" <<<"$man" || fail "monserver(8) lacks $option"
done
for variable in $({ "$monserver" --help; for sub in $subcommands; do "$monserver" "$sub" --help; done; } |
                  grep -o 'MONSERVER_[A-Z_]*' | sort -u); do
    man_text "$monserver_man" | sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' | grep -q -- "$variable" ||
        fail "monserver(8) ENVIRONMENT lacks $variable"
done
[[ $("$monserver" --version | head -n 1) == "monserver $version" ]] ||
    fail "monserver --version does not start with 'monserver $version'"

((failures == 0)) || exit 1
echo "manual pages and completion follow --help"
