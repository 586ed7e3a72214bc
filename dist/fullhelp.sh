#!/bin/bash
# The whole help of moncli or monserver, for help2man: the tool's --help,
# then the help of each of its commands (moncli's from `moncli help`,
# monserver's subcommands), with the build tree's folders replaced by the
# installed ones, so that the manual page shows what an installed tool does.
#
# usage: fullhelp.sh BINARY [FROM=TO...] --help|--version
set -euo pipefail
binary=$1; shift
replacements=()
while (($# > 1)); do replacements+=("$1"); shift; done
what=$1
name=$(basename "$binary")

tool() { (exec -a "$name" "$binary" "$@"); }

# The moncli defaults that name the user's home stay general.
export HOME='~'
unset XDG_DATA_HOME XDG_CONFIG_HOME MONCLI_DB MONCLI_MODULES MONCLI_MESSAGES

whole() {
    if [[ $what == --version ]]; then
        tool --version | head -n 1
        return
    fi
    tool --help
    case $name in
    moncli)
        tool help | sed -n 's/^  \([^ ]*\).*/\1/p' | while read -r command; do
            echo
            echo "Command $command:"
            tool help "$command" | sed "1s/^/  moncli /; 2,\$s/^/    /"
        done
        # The environment variables, as --help names them with their options:
        # "  --NAME [TYPE] TEXT (env VAR)", the text on a line of its own
        # after a long first column.
        echo
        echo "Environment:"
        local line option="" text=""
        local first='^  (--[a-z-]+)[^ ]* *(.*)$' env='^(.*) \(env ([A-Z_]+)\)$'
        tool --help | while IFS= read -r line; do
            if [[ $line =~ $first ]]; then
                option=${BASH_REMATCH[1]} text=${BASH_REMATCH[2]}
                [[ $text =~ ^[A-Z]+[^\ ]*\ +(.*)$ ]] && text=${BASH_REMATCH[1]}
            else
                text=${line#"${line%%[! ]*}"}
            fi
            if [[ $text =~ $env ]]; then
                printf '  %s  %s, as %s\n' "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}" "$option"
            fi
        done
        ;;
    monserver)
        tool --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p' | while read -r sub; do
            echo
            echo "Subcommand $sub:"
            tool "$sub" --help | sed -n 's/^Usage: /  /p'
            # The description once: the first line, indented, is not
            # taken again as an option line.
            tool "$sub" --help | sed -n '1{s/^/                              /p;d;}; /^  /p'
        done
        ;;
    esac
}

text=$(whole)
for r in "${replacements[@]}"; do
    text=${text//"${r%%=*}"/"${r#*=}"}
done
printf '%s\n' "$text"
