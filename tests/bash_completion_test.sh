#!/usr/bin/env bash
# The bash completion offers the tool's options, the quota types after -t or --type (alone,
# or ending a cluster of short options), the command words for the command line of -c, and leaves
# operands to bash's file name completion; every option it offers is one the tool accepts.
#   tests/bash_completion_test.sh COMPLETION_FILE BUILT_TOOL
set -u
completion=$1 tool=$2
# shellcheck source=/dev/null
source "$completion"
failed=false

# What completing the last word of LINE offers, one space between words; a LINE that ends
# in a space completes an empty word.
offered() {
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tallyprobe
    echo "${COMPREPLY[*]}"
}

# line | offered
cases=(
    "tallyprobe -|-r -h -t -c -f -j -V --read-only --type --command --file --json --version --help"
    "tallyprobe --|--read-only --type --command --file --json --version --help"
    "tallyprobe --t|--type"
    "tallyprobe --type |user group project"
    "tallyprobe -c m|map"
    "tallyprobe -c con|convert"
    "tallyprobe -rc ch|check"
    "tallyprobe --command re|rebuild repair restore"
    "tallyprobe -c x|"
    "tallyprobe -c check -t g|group"
    "tallyprobe -t |user group project"
    "tallyprobe -t p|project"
    "tallyprobe -r -t g|group"
    "tallyprobe -rt |user group project"
    "tallyprobe image.ext4 -t u|user"
    "tallyprobe -tuser |"
    "tallyprobe -t user |"
    "tallyprobe -t user -|-r -h -t -c -f -j -V --read-only --type --command --file --json --version --help"
    "tallyprobe -r |"
    "tallyprobe -- -|"
    "tallyprobe -t x|"
)
for row in "${cases[@]}"; do
    line=${row%%|*} want=${row#*|}
    got=$(offered "$line")
    if [ "$got" != "$want" ]; then
        printf 'completing "%s" offers "%s", not "%s"\n' "$line" "$got" "$want"
        failed=true
    fi
done

registered=$(complete -p tallyprobe)
if [ "$registered" != "complete -o default -F _tallyprobe tallyprobe" ]; then
    echo "registered as: $registered"
    failed=true
fi

# getopt names an option it does not know; the tool is given no file, so it runs nothing.
for option in $(offered "tallyprobe -"); do
    if "$tool" "$option" </dev/null 2>&1 | grep -q 'invalid option\|unrecognized option'; then
        echo "the completion offers $option, which the tool refuses"
        failed=true
    fi
done
# Every command word that it offers is one that the tool's help lists.
words=$("$tool" -r -c h /dev/null | sed '1,2d' | cut -d' ' -f1)
for command in $(offered "tallyprobe -c "); do
    if ! grep -qx "$command" <<<"$words"; then
        echo "the completion offers the command $command, which the help does not list"
        failed=true
    fi
done
[ "$(offered "tallyprobe -c " | wc -w)" = "$(wc -l <<<"$words")" ] ||
    { echo "the completion offers other commands than the help lists: $words"; failed=true; }
$failed && exit 1
echo "completes the options and quota types"
