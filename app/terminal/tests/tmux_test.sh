#!/usr/bin/env bash
# The terminal dialog on the virtual unit, driven through tmux as a person at a keyboard.
# Every wait polls with a deadline.
set -u
tool=$1
cli=${2:-}
pending=${3:-}
work=$(mktemp -d)
# One tmux server per run of the program, so no run meets a server that is still closing.
runs=0
socket="voxalon-terminal-$$-0"
# Ends a server and what runs in its panes: each pane's processes are a group of their own,
# and a program in a job (in real time, its unit emulated on a thread) may not end at the
# hang-up that closing the server sends it.
end_server() {  # end_server SOCKET
  local panes pane
  panes=$(tmux -L "$1" -f /dev/null list-panes -a -F '#{pane_pid}' 2>/dev/null)
  for pane in $panes; do kill -TERM -- "-$pane" 2>/dev/null; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    local alive=
    for pane in $panes; do kill -0 -- "-$pane" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.2
  done
  for pane in $panes; do kill -KILL -- "-$pane" 2>/dev/null; done
  tmux -L "$1" -f /dev/null kill-server 2>/dev/null
}
cleanup() {
  if command -v tmux >/dev/null; then
    for ((n = 1; n <= runs; n++)); do end_server "voxalon-terminal-$$-$n"; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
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
export XDG_STATE_HOME=$work/state  # the command line's EEPROM backups
tm() { tmux -L "$socket" -f /dev/null "$@"; }
screen() { tm capture-pane -p -t run 2>/dev/null; }
joined() { tm capture-pane -p -J -t run 2>/dev/null | sed 's/ *$//'; }  # wrapped lines as one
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
# wait_end NAME STATUS: waits for the program to end and checks its status and the terminal's
# mode.
wait_end() {
  local deadline=$((SECONDS + ${3:-20}))
  while [ $SECONDS -lt $deadline ] && ! [ -s status ]; do sleep 0.1; done
  if ! [ -s status ]; then fail "$1: the program did not end"; screen; return 1; fi
  grep -qx "$2" status || fail "$1: exit status $(cat status), not $2"
  # Raw mode undone: line editing and echo are back.
  grep -qE '(^| )icanon( |$)' stty.txt && grep -qE '(^| )echo( |$)' stty.txt ||
    fail "$1: terminal mode not restored: $(cat stty.txt)"
  rm -f status stty.txt
}
start() {  # start UNIT [TIME [PROGRAM ARGUMENT...]]
  rm -f status stty.txt
  end_server "$socket"
  runs=$((runs + 1))
  socket="voxalon-terminal-$$-$runs"
  local unit=$1 time=${2-fast}
  shift 2 2>/dev/null || shift $#
  local program="'$tool'"
  [ $# -gt 0 ] && program=$(printf "'%s' " "$@")
  # The server outlives this script, whatever ends it (a test's timeout kills it outright, with
  # no trap run): a watch in the pane ends the pane's processes once the script is gone.
  local watch="(while kill -0 $$ 2>/dev/null; do sleep 1; done; kill -TERM 0; sleep 2; kill -KILL 0) &"
  tm new-session -d -s run -x 80 -y 24 \
    "$watch cd '$work' && XDG_STATE_HOME='$work/state' VOXALON_UNIT='$unit' VOXALON_TIME='$time' $program; echo \$? > status.new; stty -a > stty.txt; mv status.new status; sleep 5"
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
wait_end escape 1

# An EEPROM update that works ends the run once its box is answered.
printf '\xB0\x47\x05\x31\x21\x00\x00' > generic.iic
start virtual:unit
wait_for start "File to download:"
tm send-keys -t run 'generic.iic' Enter
wait_for written "Firmware downloaded successfully."
tm send-keys -t run Enter
wait_end "eeprom update" 0
[ -s unit/eeprom.bin ] || fail "eeprom update: the unit's EEPROM was not written"
wait_for "last result kept" "Last message: Firmware downloaded successfully."
# The dialog made a backup before it wrote, and its last lines say where it went.
# It holds the unit's boot image, longer than the 7 bytes written.
backups=(state/voxalon-update/eeprom-*.iic)
kept=$(stat -c %s "${backups[0]}" 2>/dev/null)
[ -f "${backups[0]}" ] && [ "$kept" -gt 7 ] ||
  fail "eeprom update: the terminal dialog made no backup: ${backups[*]}"
joined | grep -qxF "EEPROM content saved ($kept bytes) to $work/${backups[0]}" ||
  { fail "eeprom update: where the backup went is not in the last lines"; joined; }
joined | grep -qxF "  to write it back: cd '$work/state/voxalon-update' && voxalon-update eprom ${backups[0]##*/}" ||
  { fail "eeprom update: the write-back command is not in the last lines"; joined; }

# A unit's folder that cannot take the EEPROM's file (made by the command line, spoilt once the
# unit is on): the low layer's word shows under the dialog, not over it, and is on the terminal
# once the program has ended.
saved="virtual unit: cannot save saveless/eeprom.bin: Is a directory; the unit's folder no longer follows the unit"
if [ -n "$cli" ]; then
  VOXALON_UNIT=virtual:saveless VOXALON_TIME=fast "$cli" -q flash '{reset}' >/dev/null 2>&1
  start virtual:saveless
  wait_for start "File to download:"
  rm saveless/eeprom.bin && mkdir -p saveless/eeprom.bin/kept
  tm send-keys -t run 'generic.iic' Enter
  wait_for "unsaved folder: written" "Firmware downloaded successfully."
  wait_for "unsaved folder: said in the dialog" "virtual unit: cannot save saveless/eeprom.bin"
  at=$(screen | grep -n "virtual unit: cannot save" | head -1 | cut -d: -f1)
  [ "${at:-0}" -gt 20 ] || { fail "unsaved folder: said on row $at, not under the dialog"; screen; }
  screen | sed -n 17p | grep -qx '+-*+' || { fail "unsaved folder: the dialog's frame was written over"; screen; }
  tm send-keys -t run Enter
  wait_end "unsaved folder" 0
  wait_for "unsaved folder: last result" "Last message: Firmware downloaded successfully."
  joined | grep -qxF "$saved" || { fail "unsaved folder: not on the terminal after the end"; joined; }
fi

# The flash mode chosen with the arrow key, and a termination signal acting as Close.
start virtual
wait_for start "File to download:"
tm send-keys -t run Down
wait_for "flash chosen" "(*) Update Flash"
pid=$(tm list-panes -t run -F '#{pane_pid}')
program=
[ -n "$pid" ] && program=$(pgrep -n -P "$pid")  # the newest: the watch came first
if [ -n "$program" ]; then
  kill -TERM "$program"
  wait_end "terminated" 0
else
  fail "terminated: could not find the program's process"
fi

# A termination signal already there when the program starts (as one in its first
# milliseconds): the dialog closes as soon as it shows, as Close does.
if [ -n "$pending" ]; then
  start virtual fast "$pending" 15 "$tool"
  wait_end "terminated at the start" 0
fi

# A termination signal during a job, in real time: status 130 and what was left half-done.
head -c 3000 /dev/zero | tr '\0' 'v' > vxuuseng.bin
start virtual ""
wait_for start "File to download:"
tm send-keys -t run 'vxuuseng.bin'
wait_for typed "[vxuuseng.bin"
tm send-keys -t run Down
wait_for "flash chosen" "(*) Update Flash"
tm send-keys -t run Enter
wait_for working "Ctrl-C stops the job"
pid=$(tm list-panes -t run -F '#{pane_pid}')
program=$( [ -n "$pid" ] && pgrep -n -P "$pid")
if [ -n "$program" ]; then
  kill -TERM "$program"
  # Whatever box the job still shows is answered, then the run ends.
  for _ in 1 2 3 4 5; do
    [ -s status ] && break
    screen | grep -q "<  *OK  *>\|< *Yes *>" && tm send-keys -t run Enter
    sleep 1
  done
  wait_end "terminated during a job" 130
  wait_for "interrupted line" "Interrupted"
else
  fail "terminated during a job: could not find the program's process"
fi

# The command line's progress on a terminal: one line redrawn in place, with the right totals.
if [ -n "$cli" ]; then
  # Two chunks; the EEPROM's backup is read first (the longest wait under a sanitizer).
  # Two chunks: the bare chip's identity, then erased fill.
  { printf '\xB0\x47\x05\x31\x21\x00\x00'; head -c 4090 /dev/zero | tr '\0' '\377'; } > big.iic
  start virtual fast "$cli" eprom big.iic
  wait_end "command line on a terminal" 0 120
  wait_for "progress total" "Verifying EEPROM: 4097 B of 4097 B (100%)"
  lines=$(screen | grep -c "Writing EEPROM")
  [ "$lines" = 1 ] || { fail "progress redrawn in place: $lines lines"; screen; }

  # A folder that cannot take the module's file: the word cuts the progress line redrawn in
  # place; the line is drawn again under it and goes on. In real time, so that the folder is
  # spoilt once the unit is on and before the module is sent.
  VOXALON_UNIT=virtual:moduleless VOXALON_TIME=fast "$cli" -q flash '{reset}' >/dev/null 2>&1
  start virtual:moduleless "" "$cli" --no flash vxuuseng.bin
  wait_for "command line, unsaved module: attached" "Virtual unit attached"
  rm moduleless/flash/module-1.bin && mkdir -p moduleless/flash/module-1.bin/kept
  wait_end "command line, unsaved module" 0 120
  module="virtual unit: cannot save moduleless/flash/module-1.bin: Is a directory; the unit's folder no longer follows the unit"
  joined | grep -qxF "$module" || { fail "command line, unsaved module: not on a line of its own"; joined; }
  joined | grep -A1 -xF "$module" | tail -1 | grep -q "^Sending module: " ||
    { fail "command line, unsaved module: the progress line not drawn again under it"; joined; }
  wait_for "command line, unsaved module: the job goes on" "File downloaded successfully."

  # A backup that cannot be written is said on a line of its own, not after the read's progress.
  touch not-a-folder
  start virtual fast env XDG_STATE_HOME="$work/not-a-folder" "$cli" eprom big.iic
  wait_end "command line, no backup" 1 120
  joined | grep -q "^\[Voxalon USB Firmware Download Utility\] \*\*\*Error: The eprom's content could not be saved before writing: " ||
    { fail "command line, no backup: not on a line of its own"; joined; }

  # A question with no --yes or --no left is asked at the terminal.
  start virtual fast "$cli" flash vxuuseng.bin
  wait_for "question asked" "Would you like to download"
  wait_for "question offers" "[y/N]"
  tm send-keys -t run n Enter
  wait_end "question answered" 0
  wait_for "answer shown" "-> No"

  # Ctrl-C at the question answers No at once and ends the run as interrupted.
  start virtual fast "$cli" flash vxuuseng.bin
  wait_for "question asked again" "[y/N]"
  tm send-keys -t run C-c
  wait_end "interrupted at the question" 130
  wait_for "interrupted line" "voxalon-update: interrupted"
fi

# The mode keys leave the focus in the field: what is typed after them is the name pressed.
start virtual
wait_for start "File to download:"
tm send-keys -t run Down
wait_for "mode key: flash" "(*) Update Flash"
tm send-keys -t run Up
wait_for "mode key: eprom" "(*) Update Eprom"
tm send-keys -t run 'Missing.IIC' Enter
wait_for "mode key: typed name pressed" "The file missing.iic could not be found."
tm send-keys -t run Enter
wait_gone "mode key: box closed" "could not be found."
tm send-keys -t run Escape
wait_end "mode key" 1

# A terminal resized while the dialog is up leaves nothing of it on the normal screen.
start virtual
wait_for start "File to download:"
tm resize-window -t run -x 100 -y 30
wait_for "resized: drawn again" "File to download:"
sleep 0.5
tm send-keys -t run Escape
wait_end "resized" 0
if screen | grep -qE 'DownLoad|File to download|^[|+]'; then
  fail "resized: the dialog stayed on the normal screen:"; screen
fi

if [ $failures -eq 0 ]; then echo "terminal dialog: all checks passed"; fi
exit $((failures > 0))
