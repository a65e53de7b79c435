#!/usr/bin/env bash
# The bash completion offers the tool's options, the quota types after -t or --type (alone,
# or ending a cluster of short options, or after --type=), the command line of -c as the
# tool's Tab completes it, and leaves operands to bash's file name completion; every option,
# command and field that it offers is one the tool accepts.
#   tests/bash_completion_test.sh COMPLETION_FILE BUILT_TOOL
set -u
completion=$1 tool=$2
# shellcheck source=/dev/null
source "$completion"
failed=false

# What completing the last word of LINE offers, ";" between its words, called as bash calls
# it (the command, the word at the cursor, the word before). A LINE that ends in a space
# completes an empty word; one with a ' completes the rest of it from there as one word, as a
# quoted -c argument is (bash keeps the quote in COMP_WORDS and hands the word without it).
offered() {
    local line=$1 word
    read -r -a COMP_WORDS <<<"${line%%\'*}"
    if [[ $line == *\'* ]]; then
        word=${line#*\'}
        COMP_WORDS+=("'$word")
    else
        [[ $line == *" " ]] && COMP_WORDS+=("")
        word=${COMP_WORDS[${#COMP_WORDS[@]} - 1]}
    fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tallyprobe tallyprobe "$word" "${COMP_WORDS[COMP_CWORD - 1]}"
    local IFS=";"
    echo "${COMPREPLY[*]}"
}

# line | offered
cases=(
    "tallyprobe -|-r;-h;-t;-c;-f;-j;-V;--read-only;--type;--command;--file;--json;--version;--help"
    "tallyprobe --|--read-only;--type;--command;--file;--json;--version;--help"
    "tallyprobe --t|--type"
    "tallyprobe --type |user;group;project"
    "tallyprobe -c m|map;merge-limits"
    "tallyprobe -c con|convert"
    "tallyprobe -rc ch|check"
    "tallyprobe --command re|rebuild;repair;restore;report"
    "tallyprobe -c x|"
    "tallyprobe -c check -t g|group"
    "tallyprobe -t |user;group;project"
    "tallyprobe -t p|project"
    "tallyprobe -r -t g|group"
    "tallyprobe -rt |user;group;project"
    "tallyprobe image.ext4 -t u|user"
    "tallyprobe -tuser |"
    "tallyprobe -t user |"
    "tallyprobe -t user -|-r;-h;-t;-c;-f;-j;-V;--read-only;--type;--command;--file;--json;--version;--help"
    "tallyprobe -r |"
    "tallyprobe -- -|"
    "tallyprobe -t x|"
    "tallyprobe --type=u|--type=user"
    "tallyprobe --type = g|group"
    "tallyprobe --ty |user;group;project"
    "tallyprobe --ty=p|--ty=project"
    "tallyprobe --comm p|ptb;pdq0;pdq1;pi;ph"
    "tallyprobe -c 'set 1000 b|set 1000 bhardlimit;set 1000 bsoftlimit;set 1000 btime"
    "tallyprobe -c 'set 1000 |set 1000 bhardlimit;set 1000 bsoftlimit;set 1000 curspace;set 1000 ihardlimit;set 1000 isoftlimit;set 1000 curinodes;set 1000 btime;set 1000 itime"
    "tallyprobe -c 'set 1000 itime |"
    "tallyprobe -c 'set b|"
    "tallyprobe -c 'help re|help rebuild;help repair;help restore;help report"
    "tallyprobe -c 'rebuild new.user g|rebuild new.user group"
    "tallyprobe -c 'ch|check"
    "tallyprobe -c 'dump |"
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
for option in $(offered "tallyprobe -" | tr ';' ' '); do
    if "$tool" "$option" </dev/null 2>&1 | grep -q 'invalid option\|unrecognized option'; then
        echo "the completion offers $option, which the tool refuses"
        failed=true
    fi
done
# The fields after "set ID" are those that the tool lists for a bad one.
fields=$("$tool" -r -c 'set 1 nosuch 1' /dev/null | sed -n 's/^Fields: //p')
[ "$(offered "tallyprobe -c 'set 1 ")" = "$(for f in $fields; do printf '%s' "set 1 $f;"; done | sed 's/;$//')" ] ||
    { echo "the completion offers other fields than the tool lists: $fields"; failed=true; }
# Every command word that it offers is one that the tool's help lists.
words=$("$tool" -r -c h /dev/null | sed '1,2d' | cut -d' ' -f1)
for command in $(offered "tallyprobe -c " | tr ';' ' '); do
    if ! grep -qx "$command" <<<"$words"; then
        echo "the completion offers the command $command, which the help does not list"
        failed=true
    fi
done
[ "$(offered "tallyprobe -c " | tr ';' ' ' | wc -w)" = "$(wc -l <<<"$words")" ] ||
    { echo "the completion offers other commands than the help lists: $words"; failed=true; }
$failed && exit 1
echo "completes the options and quota types"
