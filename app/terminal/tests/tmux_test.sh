#!/usr/bin/env bash
# The terminal dialog on the virtual unit, driven through tmux as a person at a keyboard.
# Every wait polls with a deadline.
set -u
tool=$1
work=$(mktemp -d)
# One tmux server per run of the program, so no run meets a server that is still closing.
runs=0
socket="voxalon-terminal-$$-0"
cleanup() {
  if command -v tmux >/dev/null; then
    for ((n = 1; n <= runs; n++)); do tmux -L "voxalon-terminal-$$-$n" kill-server 2>/dev/null; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Not a terminal: refused, pointing to the command-line program. Needs no tmux.
out=$("$tool" </dev/null 2>&1); status=$?
[ $status -eq 2 ] || fail "no terminal: status $status"
grep -qF "voxalon-update" <<<"$out" || fail "no terminal: message does not name the command-line front end: $out"

if ! command -v tmux >/dev/null; then
  echo "SKIPPED: tmux is not installed, so the terminal dialog cannot be driven"
  exit 77
fi

cd "$work"
tm() { tmux -L "$socket" -f /dev/null "$@"; }
screen() { tm capture-pane -p -t run 2>/dev/null; }
# wait_for NAME TEXT: polls the pane until it shows TEXT, for at most 10 seconds.
wait_for() {
  local deadline=$((SECONDS + 10))
  while [ $SECONDS -lt $deadline ]; do
    screen | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  fail "$1: \"$2\" did not appear on:"; screen
  return 1
}
wait_gone() {
  local deadline=$((SECONDS + 10))
  while [ $SECONDS -lt $deadline ]; do
    screen | grep -qF -- "$2" || return 0
    sleep 0.1
  done
  fail "$1: \"$2\" is still shown"
  return 1
}
# wait_end NAME: waits for the program to end and checks its status and the terminal's mode.
wait_end() {
  local deadline=$((SECONDS + 10))
  while [ $SECONDS -lt $deadline ] && ! [ -s status ]; do sleep 0.1; done
  if ! [ -s status ]; then fail "$1: the program did not end"; screen; return 1; fi
  grep -qx "0" status || fail "$1: exit status $(cat status), not 0"
  # Raw mode undone: line editing and echo are back.
  grep -qE '(^| )icanon( |$)' stty.txt && grep -qE '(^| )echo( |$)' stty.txt ||
    fail "$1: terminal mode not restored: $(cat stty.txt)"
  rm -f status stty.txt
}
start() {  # start UNIT
  rm -f status stty.txt
  tm kill-server 2>/dev/null
  runs=$((runs + 1))
  socket="voxalon-terminal-$$-$runs"
  tm new-session -d -s run -x 80 -y 24 \
    "cd '$work' && VOXALON_UNIT='$1' VOXALON_TIME=fast '$tool'; echo \$? > status.new; stty -a > stty.txt; mv status.new status; sleep 5"
}

# A missing file: the box with its caption and text, then Escape ends the run.
start virtual
wait_for start "File to download:" && wait_for notice "Virtual unit attached: no hardware is used."
tm send-keys -t run 'Missing.IIC' Enter
wait_for caption "Voxalon USB Firmware Download Utility"
wait_for message "The file missing.iic could not be found."
tm send-keys -t run Enter
wait_gone "box closed" "could not be found."
wait_for "field kept" "[Missing.IIC"
tm send-keys -t run Escape
wait_end escape

# An EEPROM update that works ends the run once its box is answered.
printf '\xB0\x47\x05\x31\x21\x00\x00' > generic.iic
start virtual:unit
wait_for start "File to download:"
tm send-keys -t run 'generic.iic' Enter
wait_for written "Firmware downloaded successfully."
tm send-keys -t run Enter
wait_end "eeprom update"
[ -s unit/eeprom.bin ] || fail "eeprom update: the unit's EEPROM was not written"

# The flash mode chosen with the arrow key, and a termination signal acting as Close.
start virtual
wait_for start "File to download:"
tm send-keys -t run Down
wait_for "flash chosen" "(*) Update Flash"
pid=$(tm list-panes -t run -F '#{pane_pid}')
program=
[ -n "$pid" ] && program=$(pgrep -P "$pid" | head -1)
if [ -n "$program" ]; then
  kill -TERM "$program"
  wait_end "terminated"
else
  fail "terminated: could not find the program's process"
fi

if [ $failures -eq 0 ]; then echo "terminal dialog: all checks passed"; fi
exit $((failures > 0))
