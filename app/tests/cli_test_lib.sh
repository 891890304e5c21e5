# Shared by the command-line tests: a scratch folder to run in (removed at exit), EEPROM backups
# kept inside it, and the checks that count failures.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_STATE_HOME=$work/state
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
expect() {  # expect NAME PATTERN OUTPUT
  grep -qF -- "$2" <<<"$3" || { fail "$1: expected \"$2\" in:"; echo "$3"; }
}
refuse() {  # refuse NAME PATTERN OUTPUT
  if grep -qF -- "$2" <<<"$3"; then fail "$1: did not expect \"$2\" in:"; echo "$3"; fi
}
fast() { VOXALON_TIME=fast "$@"; }
