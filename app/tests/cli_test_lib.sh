# Shared by the command-line tests: a scratch folder to run in (removed at exit), EEPROM backups
# kept inside it, and the checks that count failures.
work=$(mktemp -d)
# Runs started in the background end with the script, however it ends.
background=()
end_background() {
  local pid
  for pid in "${background[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap 'end_background; rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# wait_bounded PID SECONDS: the run's status, or 124 once it is killed for not ending in time.
wait_bounded() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 124
  fi
  wait "$1"
}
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
