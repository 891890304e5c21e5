#!/usr/bin/env bash
# The command-line front end on the virtual unit, as a person would use it.
set -u
tool=$1
source "$(dirname "${BASH_SOURCE[0]}")/cli_test_lib.sh"

printf '\xB0\x47\x05\x31\x21\x00\x00' > generic.iic
out=$(VOXALON_UNIT=virtual:unit fast "$tool" eprom GENERIC.IIC 2>&1)
expect attached "Virtual unit attached (kept in unit): no hardware is used." "$out"
expect written "] Firmware downloaded successfully." "$out"
expect eeprom-progress "Writing EEPROM: 7 B of 7 B (100%)" "$out"
expect verify-progress "Verifying EEPROM: 7 B of 7 B (100%)" "$out"
[ -s unit/eeprom.bin ] || fail "state: the unit's EEPROM was not kept"
# After the run, what it changed in the kept unit: six of the seven bytes differ from the
# factory image's.
expect summary-new "Virtual unit in unit (new unit, as it left the factory):" "$out"
expect summary-eeprom "  EEPROM: 6 bytes changed (0x0000 to 0x0005)" "$out"

# The unit now presents the chip maker's identity, so the product driver finds nothing.
out=$(VOXALON_UNIT=virtual:unit fast "$tool" flash '{reset}' 2>&1)
expect generic-now "***Error: Voxalon USB driver cannot be found." "$out"

# A language module into the synthesizer's flash, then no further module.
head -c 3000 /dev/zero | tr '\0' 'v' > vxuuseng.bin
out=$(VOXALON_UNIT=virtual:fresh fast "$tool" --no flash VXUUSENG.BIN 2>&1)
expect module "] File downloaded successfully." "$out"
expect asked "] Would you like to download another language module?" "$out"
expect declined "  -> No" "$out"
expect normal "] Please be sure to turn your Voxalon unit off and then back on for normal operation." "$out"
# Piped, progress comes as one line per phase and each tenth, with the file's total.
expect progress-start "Sending module: 64 B of 3000 B (2%)" "$out"
expect progress-tenth "Sending module: 320 B of 3000 B (10%)" "$out"
expect progress-end "Sending module: 3000 B of 3000 B (100%)" "$out"
cmp -s vxuuseng.bin fresh/flash/module-1.bin || fail "flash: module 1 differs from the file"
crc=$(gzip -c vxuuseng.bin | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' ')
expect summary-module "  flash module 1: 3000 bytes, CRC-32 $crc  (changed in this run)" "$out"
expect summary-eeprom-kept "  EEPROM: unchanged" "$out"

out=$(VOXALON_UNIT=virtual fast "$tool" eprom missing.iic 2>&1)
expect missing "] The file missing.iic could not be found." "$out"

# Names and reasons: the dialog's message first, then a note of ours.
# A name reaches its file in whatever case it is there, as on Windows; two files that differ
# only in case are both named and neither is written.
mkdir -p Case
cp generic.iic Case/Upper.IIC
mkdir folder.iic
out=$(VOXALON_UNIT=virtual fast "$tool" eprom case/upper.iic 2>&1); status=$?
[ $status -eq 0 ] || fail "a name in another case: status $status"
expect case-found "] Firmware downloaded successfully." "$out"
cp generic.iic Case/upper.iic
out=$(VOXALON_UNIT=virtual fast "$tool" eprom CASE/UPPER.IIC 2>&1); status=$?
[ $status -eq 1 ] || fail "two names that differ only in case: status $status"
expect case-message "] The file case/upper.iic could not be found." "$out"
expect case-both "] ***File Error: case/upper.iic names more than one file, which differ only in case: Case/Upper.IIC, Case/upper.iic." "$out"
refuse case-attached-written "Firmware downloaded successfully." "$out"
out=$(VOXALON_UNIT=virtual fast "$tool" eprom folder.iic 2>&1)
expect folder-note "  note: folder.iic is a folder, not a file" "$out"
out=$(VOXALON_UNIT=virtual fast "$tool" eprom "$(printf 'a%.0s' {1..252}).iic" 2>&1); status=$?
[ $status -eq 1 ] || fail "a 256-character name: status $status"
expect long-name "characters; the dialog's field takes at most 255" "$out"
refuse long-name-attached "Virtual unit attached" "$out"

# A unit's folder that stops taking the EEPROM's file once the unit is on (the file made a
# folder): the low layer's word on a line of its own, -q or not, and the job itself still done.
# In real time, so that the folder is spoilt during the backup's read, before the write.
trap 'kill -KILL "${runner:-}" 2>/dev/null; rm -rf "$work"' EXIT
for quiet in "" -q; do
  rm -rf saveless
  VOXALON_UNIT=virtual:saveless fast "$tool" -q flash '{reset}' >/dev/null 2>&1
  # shellcheck disable=SC2086
  VOXALON_UNIT=virtual:saveless "$tool" $quiet eprom generic.iic >saveless.out 2>&1 </dev/null &
  runner=$!
  for _ in $(seq 100); do grep -q "attached" saveless.out 2>/dev/null && break; sleep 0.1; done
  rm saveless/eeprom.bin && mkdir -p saveless/eeprom.bin/kept
  for _ in $(seq 600); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$runner" 2>/dev/null
  wait "$runner"; status=$?
  out=$(cat saveless.out)
  [ $status -eq 0 ] || fail "unsaved folder $quiet: status $status"
  grep -qx "virtual unit: cannot save saveless/eeprom.bin: Is a directory; the unit's folder no longer follows the unit" <<<"$out" ||
    { fail "unsaved folder $quiet: no line of its own saying so in:"; echo "$out"; }
  expect "unsaved folder $quiet result" "Firmware downloaded successfully." "$out"
done

# A reader that goes away does not end the job halfway.
VOXALON_UNIT=virtual:piped fast "$tool" -vv --no flash vxuuseng.bin 2>&1 | head -1 >/dev/null
cmp -s vxuuseng.bin piped/flash/module-1.bin || fail "a closed pipe ended the module download"

# -vv decodes each driver request; -v names each phase; -q keeps the result only.
out=$(VOXALON_UNIT=virtual fast "$tool" -vv eprom generic.iic 2>&1)
# The image goes out with its boot marker held back as an erased byte, which follows on its own.
expect decoded "vendor request 0xA9 OUT type 2 recipient 0 value 0x0000 index 0x0000 length 7: ok, 7 moved | ff 47 05 31 21 00 00" "$out"
expect read-back "vendor request 0xA9 IN type 2 recipient 0 value 0x0000 index 0x0000 length 7: ok, 7 moved | ff 47 05" "$out"
out2=$(VOXALON_UNIT=virtual fast "$tool" -vv flash '{reset}' 2>&1)
expect pipe-decoded "pipe 1 (CommandPipe) write OUT length 1: ok, 1 moved | 07" "$out2"
expect marker "vendor request 0xA9 OUT type 2 recipient 0 value 0x0000 index 0x0000 length 1: ok, 1 moved | b0" "$out"
out=$(VOXALON_UNIT=virtual fast "$tool" -q --no flash vxuuseng.bin 2>/dev/null)
refuse quiet-progress "Sending module" "$out"
refuse quiet-boxes "] File downloaded successfully." "$out"
expect quiet-result "] Please be sure to turn your Voxalon unit off" "$out"

# Help, version and list.
out=$("$tool" --help); status=$?
[ $status -eq 0 ] || fail "--help: status $status"
for word in "eprom NAME" "vxugermn.bin" "{leave}" "VOXALON_UNIT" "130" "Examples:"; do
  expect help "$word" "$out"
done
out=$("$tool" --version) || fail "--version"
expect version "Dezur_Or  CRC-32" "$out"
out=$(VOXALON_UNIT=virtual:unit "$tool" list 2>&1) || fail "list: $out"
expect list-generic "virtual unit in unit: 0547:2131 EZ-USB chip, generic identity" "$out"
out=$(VOXALON_UNIT=virtual "$tool" list 2>&1) || fail "list: $out"
expect list-product "16d0:2001 Voxalon USB (product identity" "$out"
out=$(env -u VOXALON_UNIT "$tool" list 2>&1); status=$?
# No real unit on a test machine; one that has one lists it by its port, bus and device.
if grep -qE "^([0-9]+-[0-9.]+ \(bus |[0-9]{3}:[0-9]{3}: )" <<<"$out"; then
  grep -qE "(Voxalon USB|EZ-USB chip)" <<<"$out" || fail "list-real: no identity in: $out"
else
  [ $status -eq 3 ] || fail "list without a unit: status $status"
  expect list-none "No unit attached" "$out"
fi

# An image the controller would not boot from is refused before anything is opened, the whole
# reason said; --force writes it.
# (Three chunks of bytes no tool made, behind the load format byte.)
{ printf '\xB2'; head -c 12000 /dev/zero | tr '\000' '\327'; } > brick.iic
VOXALON_UNIT=virtual:intact fast "$tool" -q flash '{reset}' >/dev/null 2>&1
cp intact/eeprom.bin intact-before.bin
out=$(VOXALON_UNIT=virtual:intact fast "$tool" eprom brick.iic 2>&1); status=$?
[ $status -eq 1 ] || fail "unbootable image: status $status"
expect brick-refused "voxalon-update: eprom brick.iic: the file brick.iic is no boot image the controller would load: the length of load record 1 starts with 0xD7, whose bits 6 to 2 the controller ignores" "$out"
expect brick-forceable "(--force writes it anyway); nothing was run" "$out"
refuse brick-attached "Virtual unit attached" "$out"
cmp -s intact-before.bin intact/eeprom.bin || fail "unbootable image: the EEPROM changed"
out=$(VOXALON_UNIT=virtual:forced fast "$tool" --force eprom brick.iic 2>&1); status=$?
[ $status -eq 0 ] || { fail "unbootable image forced: status $status"; echo "$out"; }
cmp -s brick.iic <(head -c "$(stat -c %s brick.iic)" forced/eeprom.bin) || fail "forced: not written"
# No buffer cuts the reason, whatever the name's length.
long=$(printf 'b%.0s' {1..200}).iic
printf 'not an image' > "$long"
out=$(VOXALON_UNIT=virtual fast "$tool" eprom "$long" 2>&1)
expect long-reason "the file $long is no boot image: its first byte is 0x6E, not 0xB0 or 0xB2, so the controller would not boot from it (--force writes it anyway); nothing was run" "$out"

# An eprom job after a module download can never run: refused before the module is sent.
out=$(VOXALON_UNIT=virtual:ordered fast "$tool" --yes flash vxuuseng.bin eprom generic.iic 2>&1); status=$?
[ $status -eq 1 ] || fail "eprom after a module: status $status"
expect eprom-after-module "warning: eprom generic.iic could not run after flash vxuuseng.bin" "$out"
refuse eprom-after-module-ran "Virtual unit attached" "$out"
[ -e ordered/flash/module-1.bin ] && fail "eprom after a module: the module was sent"

# Exit statuses: one case each way a run can end.
#        name            status  unit             arguments
cases=(
  "succeeded           0  virtual          eprom generic.iic"
  "reset-then-eprom    0  virtual          flash {reset} eprom generic.iic"
  "module-succeeded    0  virtual          --no flash vxuuseng.bin"
  "refused-missing     1  virtual          eprom missing.iic"
  "refused-not-iic     1  virtual          eprom vxuuseng.bin"
  "failed-bootstrap    1  virtual          flash {bootstrap}"
  "unused-job          1  virtual          eprom generic.iic flash vxuuseng.bin"
  "unused-answer       1  virtual          --yes eprom generic.iic"
  "usage-nothing       2  virtual"
  "usage-unknown-job   2  virtual          erase everything"
  "usage-unknown-unit  2  elsewhere        eprom generic.iic"
  "usage-no-name       2  virtual          flash"
  "no-unit             3  virtual:unit     flash {reset}"
)
for row in "${cases[@]}"; do
  read -r name want unit args <<<"$row"
  # shellcheck disable=SC2086
  out=$(VOXALON_UNIT=$unit fast "$tool" $args 2>&1 </dev/null); got=$?
  [ "$got" -eq "$want" ] || { fail "status $name: $got, expected $want:"; echo "$out"; }
done

# An interrupt during a job, in real time: status 130 and what was left half-done, last.
# Ctrl-C, a termination (a service stop, timeout) and a hang-up (a dropped session) alike.
for sig in INT TERM HUP; do
  VOXALON_UNIT=virtual:interrupted "$tool" --no flash vxuuseng.bin >interrupt.out 2>&1 </dev/null &
  runner=$!
  background+=("$runner")
  for _ in $(seq 100); do grep -q "attached" interrupt.out 2>/dev/null && break; sleep 0.1; done
  sleep 0.5
  kill -"$sig" "$runner"
  wait_bounded "$runner" 60; got=$?
  [ "$got" = 130 ] || { fail "status interrupted by SIG$sig: $got"; cat interrupt.out; }
  expect "interrupted by SIG$sig" "voxalon-update: interrupted: the synthesizer may be left in its boot monitor" \
    "$(tail -1 interrupt.out)"
  refuse "interrupted by SIG$sig: success" "] Please be sure to turn" "$(cat interrupt.out)"
done

# A signal already there when the program starts (as one in its first milliseconds) is not
# lost: no job runs and the run ends as interrupted.
if [ -n "${2:-}" ]; then
  for sig in 2 15; do
    out=$(VOXALON_UNIT=virtual:early fast "$2" "$sig" "$tool" --no flash vxuuseng.bin 2>&1 </dev/null); got=$?
    [ "$got" = 130 ] || { fail "status with signal $sig at the start: $got"; echo "$out"; }
    expect "signal $sig at the start" "voxalon-update: interrupted; nothing was left half-done" "$out"
    refuse "signal $sig at the start: a job ran" "] File downloaded successfully." "$out"
  done
fi

# Ctrl-C while the unit refuses the module's blocks (its controller stopped amid the stream):
# the module is half-written, and the last line says so.
unit_tool=${3:-}
if [ -n "$unit_tool" ]; then
  head -c 200000 /dev/zero | tr '\0' 'w' > vxuukeng.bin
  "$unit_tool" create refusing >/dev/null
  "$unit_tool" fault refusing set controller-hang at-ms 8000 >/dev/null
  VOXALON_UNIT=virtual:refusing "$tool" --no flash vxuukeng.bin >refused.out 2>&1 </dev/null &
  runner=$!
  background+=("$runner")
  for _ in $(seq 300); do grep -q "Sending module" refused.out 2>/dev/null && break; sleep 0.1; done
  # The stream began by 6 s of unit time; the blocks are refused from 8 s on, for 5 s.
  sleep 3
  kill -INT "$runner"
  wait_bounded "$runner" 60; got=$?
  [ "$got" = 130 ] || { fail "status interrupted while refused: $got"; cat refused.out; }
  expect interrupted-while-refused \
    "voxalon-update: interrupted: module 2 (vxuukeng.bin) was not completely written: download it again" \
    "$(tail -1 refused.out)"
fi

# An interrupt during the EEPROM's write: the last line says what the EEPROM may hold and how
# to reach the unit again.
VOXALON_UNIT=virtual:cut "$tool" --force eprom brick.iic >cut.out 2>&1 </dev/null &
runner=$!
background+=("$runner")
for _ in $(seq 300); do grep -q "Writing EEPROM" cut.out 2>/dev/null && break; sleep 0.1; done
kill -INT "$runner"
wait_bounded "$runner" 60; got=$?
[ "$got" = 130 ] || { fail "status interrupted write: $got"; cat cut.out; }
expect cut-note "voxalon-update: interrupted: the EEPROM may now hold a partial image, its first byte kept erased: the unit will start with the chip's own identity; run \"Update Eprom\" again, which reaches it through that identity (the generic EZ-USB device)" "$(tail -1 cut.out)"
[ "$(head -c 1 cut/eeprom.bin | od -An -tx1 | tr -d ' ')" = ff ] || fail "interrupted write: the first byte is not erased"

if [ $failures -eq 0 ]; then echo "command line: all checks passed"; fi
exit $((failures > 0))
