#!/usr/bin/env bash
# The zsh completion, laid out beside the bash completion as the install lays them out,
# completes in a real interactive zsh (driven through zsh's own pseudo-terminal module) from
# the bash completion's rows.
#   tests/zsh_completion_test.sh ZSH_COMPLETION_FILE BASH_COMPLETION_FILE
set -u
zsh_completion=$1 bash_completion=$2
command -v zsh >/dev/null || { echo "zsh is missing: scripts/install-deps test installs it"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/share/zsh/vendor-completions" "$dir/share/bash-completion/completions"
cp "$zsh_completion" "$dir/share/zsh/vendor-completions/_tallyprobe"
cp "$bash_completion" "$dir/share/bash-completion/completions/tallyprobe"

# typed | the line after Tab
cases=(
    "tallyprobe --type=gr|tallyprobe --type=group "
    "tallyprobe -t pro|tallyprobe -t project "
    "tallyprobe -c con|tallyprobe -c convert "
    "tallyprobe -c 'set 1000 bh|tallyprobe -c 'set 1000 bhardlimit' "
    "tallyprobe -c 'help repa|tallyprobe -c 'help repair' "
)
typed=()
for row in "${cases[@]}"; do typed+=("${row%%|*}"); done

# Each line as the terminal shows it after Tab, one a line: the escapes dropped, and what a
# backspace takes back.
zsh -f -c '
zmodload zsh/zpty
zpty -b z "zsh -f -i"
zpty -w z "PS1=\"%% \"; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
sleep 1; while zpty -r -t z chunk; do :; done
shift
for keys in "$@"; do
  zpty -w -n z "$keys"$'"'"'\t'"'"'
  sleep 1
  out=""; while zpty -r -t z chunk; do out+=$chunk; done
  print -r -- "${out//$'"'"'\n'"'"'/}"
  zpty -w -n z $'"'"'\C-u'"'"'
  sleep 0.3; while zpty -r -t z chunk; do :; done
done
zpty -d z
' zsh "$dir/share/zsh/vendor-completions" "${typed[@]}" >"$dir/shown"

failed=false
i=0
while IFS= read -r shown; do
    row=${cases[i]} i=$((i + 1))
    want=${row#*|}
    # The escapes (ESC [ ... letter) out, then what each backspace erased.
    line=$(printf '%s' "$shown" | sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' -e 's/.\x08//g')
    line=${line##*% }
    if [ "$line" != "$want" ]; then
        printf 'zsh completes "%s" to "%s", not "%s"\n' "${row%%|*}" "$line" "$want"
        failed=true
    fi
done <"$dir/shown"
[ "$i" = "${#cases[@]}" ] || { echo "zsh showed $i lines for ${#cases[@]} cases"; failed=true; }
$failed && exit 1
echo "zsh completes as bash does"
