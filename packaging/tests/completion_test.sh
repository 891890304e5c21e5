#!/usr/bin/env bash
# The installed bash completion, as bash calls it: each command line of the table below is
# split into COMP_WORDS, the completion function is called, and COMPREPLY is compared with
# what a user should be offered in a folder of images, modules and other files.
# Usage: completion_test.sh BUILD_FOLDER
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL cmake --install"; exit 1; }
completions=$work/prefix/share/bash-completion/completions
for name in voxalon-update voxalon-unit; do
  [ -f "$completions/$name" ] || fail "no completion installed for $name"
done

mkdir "$work/here" "$work/here/sub" "$work/here/unit"
cd "$work/here"
touch voxalon.iic BOOT.IIC "my image.iic" vxuuseng.bin VXUGERMN.BIN random.bin notes.txt

# Each case: the command line up to the cursor (a trailing space: a new word), "=" for exactly
# these words or "+" for at least these, and the words, sorted, "|" between them.
cases=(
  "voxalon-update |=|backup|cancel|eprom|flash|list"
  "voxalon-update e|=|eprom"
  "voxalon-update eprom |=|BOOT.IIC|my image.iic|sub|unit|voxalon.iic"
  "voxalon-update eprom my|=|my image.iic"
  "voxalon-update eprom voxalon.iic |=|backup|cancel|eprom|flash|list"
  "voxalon-update flash |=|VXUGERMN.BIN|vxuuseng.bin|{bootstrap}|{leave}|{normal}|{reset}"
  "voxalon-update flash {r|=|{reset}"
  "voxalon-update -y --no flash vxuuseng.bin fl|=|flash"
  "voxalon-update backup |=|BOOT.IIC|VXUGERMN.BIN|my image.iic|notes.txt|random.bin|sub|unit|voxalon.iic|vxuuseng.bin"
  "voxalon-update --|+|--force|--help|--no|--quiet|--trace|--verbose|--version|--yes"
  "voxalon-update -|+|-h|-n|-q|-v|-y"
  "voxalon-update --tr|=|--trace"
  "voxalon-update --trace |=|BOOT.IIC|VXUGERMN.BIN|my image.iic|notes.txt|random.bin|sub|unit|voxalon.iic|vxuuseng.bin"
  "voxalon-update --trace eprom |=|backup|cancel|eprom|flash|list"
  "voxalon-unit |=|create|fault|jumpers|show"
  "voxalon-unit --|+|--help|--version"
  "voxalon-unit create --|+|--blank-eeprom|--eeprom-0x50|--factory|--no-eeprom|--replace"
  "voxalon-unit show |=|sub|unit"
  "voxalon-unit jumpers unit |=|bootstrap|normal"
  "voxalon-unit fault unit |=|clear|list|set"
  "voxalon-unit fault unit set usb-|=|usb-unplug"
  "voxalon-unit fault unit clear endpoint-|=|endpoint-nak|endpoint-stall"
  "voxalon-unit fault unit set usb-unplug |=|after-bytes|at-ms|at-request|code|replug-after-ms"
  "voxalon-unit fault unit set usb-unplug at-ms |=|"
  "voxalon-unit fault unit set usb-unplug at-ms 40 a|=|after-bytes|at-ms|at-request"
)

# Runs in a bash of its own, with the installed programs (or PROGRAM_DIR's) first on PATH.
offered() {  # PROGRAM_DIR LINE
  PATH="$1:$work/prefix/bin:$PATH" bash --norc --noprofile -c '
    line=$1
    for file in "$2"/*; do source "$file"; done
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    compspec=$(complete -p "${COMP_WORDS[0]}") || exit 1
    function=$(sed -n "s/.*-F \([^ ]*\).*/\1/p" <<<"$compspec")
    COMPREPLY=()
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]:-}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' _ "$2" "$completions"
}

check() {  # PROGRAM_DIR CASE
  local line kind wanted got missing
  IFS='|' read -r line kind wanted <<<"$2"
  got=$(offered "$1" "$line" | paste -sd '|')
  case $kind in
    =) [ "$got" = "$wanted" ] || fail "\"$line\": offered \"$got\", wanted \"$wanted\"" ;;
    +) missing=$(comm -23 <(tr '|' '\n' <<<"$wanted" | LC_ALL=C sort) <(tr '|' '\n' <<<"$got" | LC_ALL=C sort))
       [ -z "$missing" ] || fail "\"$line\": offered \"$got\", without $(paste -sd ' ' <<<"$missing")" ;;
  esac
}

for name in voxalon-update voxalon-unit; do
  compspec=$(PATH="$work/prefix/bin:$PATH" bash --norc -c "source '$completions/$name' && complete -p $name")
  grep -q -- "-F " <<<"$compspec" || fail "sourcing the completion for $name registers nothing: $compspec"
done
for case in "${cases[@]}"; do check "" "$case"; done

# The options are read from --help when completing: one that a later build lists, and one
# that takes a value the completion knows nothing of, are offered and skipped as they should.
mkdir "$work/later"
cat >"$work/later/voxalon-update" <<EOF
#!/usr/bin/env bash
"$work/prefix/bin/voxalon-update" "\$@" | sed '/^Options:\$/a\\
  --frobnicate   a later option\\
  --unit SELECTOR\\
                 a later option with a value'
EOF
chmod +x "$work/later/voxalon-update"
for case in "voxalon-update --fro|=|--frobnicate" "voxalon-update --unit |=|" \
            "voxalon-update --unit 1-4.2 e|=|eprom" "voxalon-update --|+|--frobnicate|--trace|--unit"; do
  check "$work/later" "$case"
done

[ $failures -eq 0 ] && echo "completion offers what each command line wants"
exit $((failures > 0))
