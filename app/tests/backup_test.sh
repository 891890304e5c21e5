#!/usr/bin/env bash
# The EEPROM's backup on the virtual unit: made on demand and before every update, written back
# byte for byte by the command it prints, never saved when what was read is not the EEPROM's,
# and an interrupt while it is read writes nothing. Apart from the other command-line cases
# because the restores write the whole EEPROM, the longest job of all.
set -u
tool=$1
source "$(dirname "${BASH_SOURCE[0]}")/cli_test_lib.sh"
# The write-back command names the program as a user has it on the path.
mkdir bin && ln -s "$tool" bin/voxalon-update
printf '\xB0\x47\x05\x31\x21\x00\x00' > generic.iic
# Another release of it, and that at the start of a whole EEPROM.
printf '\xB0\x47\x05\x31\x21\x02\x00' > other.iic
{ cat other.iic; head -c $((16384 - 7)) /dev/zero | tr '\0' '\377'; } > whole.iic
backups=$work/state/voxalon-update

# write_back NAME OUTPUT FOLDER: runs the write-back command OUTPUT printed, as printed, on the
# unit kept in FOLDER.
write_back() {
  local command
  command=$(sed -n 's/^  to write it back: //p' <<<"$2")
  [ -n "$command" ] || { fail "$1: no write-back command in: $2"; return 1; }
  (export PATH=$work/bin:$PATH VOXALON_UNIT=virtual:$3 VOXALON_TIME=fast; eval "$command") \
    >"$1.out" 2>&1 || { fail "$1: the printed command failed: $command"; cat "$1.out"; return 1; }
}

# The EEPROM's content is saved before an update writes it, and writing the backup restores it.
out=$(VOXALON_UNIT=virtual:kept fast "$tool" backup before.iic 2>&1) || fail "backup: $out"
cmp -s before.iic kept/eeprom.bin || fail "backup: before.iic is not the unit's EEPROM"
out=$(VOXALON_UNIT=virtual:kept fast "$tool" backup before.iic 2>&1) && fail "backup replaced a file: $out"
expect backup-kept "before.iic is there already; --force replaces it" "$out"
out=$(VOXALON_UNIT=virtual:kept fast "$tool" -q eprom generic.iic 2>&1) || fail "update after backup: $out"
# -q keeps where the backup went: it is the way back. It holds the unit's boot image, by its
# format, which is longer than the 7 bytes written.
saved=$(ls "$backups"/eeprom-*-16d0-2001.iic 2>/dev/null | head -1)
size=$(stat -c %s "$saved" 2>/dev/null || echo 0)
[ "$size" -gt 7 ] && [ "$size" -lt 16384 ] || fail "the backup holds $size bytes"
expect backup-said "EEPROM content saved ($size bytes) to $backups/eeprom-" "$out"
[ "$(stat -c %a "$backups")" = 700 ] || fail "the backup folder is open to others: $(stat -c %a "$backups")"
cmp -s <(head -c "$size" before.iic) "$saved" || fail "the backup before the update is not what the EEPROM held"
cmp -s generic.iic <(head -c 7 kept/eeprom.bin) || fail "the update did not write generic.iic"
write_back restore "$out" "$work/kept" &&
  { cmp -s before.iic kept/eeprom.bin || fail "restore: the EEPROM differs from what it held before"; }

# Nothing written twice: an image the EEPROM holds already is said so, and is a success.
cp -r kept twice
VOXALON_UNIT=virtual:twice fast "$tool" eprom generic.iic >/dev/null 2>&1 || fail "first of two updates"
cp twice/eeprom.bin twice.before
ls "$backups" > backups.before
out=$(VOXALON_UNIT=virtual:twice fast "$tool" eprom generic.iic 2>&1) || fail "second of two updates: $out"
expect twice-said "the EEPROM already holds generic.iic: nothing written" "$out"
expect twice-success "Firmware downloaded successfully." "$out"
refuse twice-written "Writing EEPROM" "$out"
cmp -s twice.before twice/eeprom.bin || fail "the second update changed the EEPROM"
[ "$(ls "$backups")" = "$(cat backups.before)" ] || fail "the second update saved a backup"

# A backup like the newest is named, not saved again: an EEPROM that keeps nothing written is
# read twice alike (the identity that other.iic gives).
mkdir stuck && cp whole.iic stuck/eeprom.bin && echo eeprom-write-protected > stuck/faults.txt
VOXALON_UNIT=virtual:stuck fast "$tool" eprom generic.iic >stuck.out 2>&1 && fail "update of a stuck EEPROM"
first=$(sed -n 's/^EEPROM content saved ([0-9]* bytes) to //p' stuck.out)
[ -f "$first" ] || fail "no backup before the first stuck update: $(cat stuck.out)"
ls "$backups" > backups.before
out=$(VOXALON_UNIT=virtual:stuck fast "$tool" eprom generic.iic 2>&1) && fail "second update of a stuck EEPROM"
expect stuck-named "EEPROM content as saved before (7 bytes) in $first: not saved again" "$out"
expect stuck-way-back "  to write it back: cd '$backups' && voxalon-update eprom ${first##*/}" "$out"
[ "$(ls "$backups")" = "$(cat backups.before)" ] || fail "a backup like the newest was saved again"

# EEPROMs that hold no boot image, erased or of one value throughout: the backup holds every
# byte the write changes, and its printed command (with --force, as such a file needs) puts
# each byte back.
for fill in ff 5a; do
  mkdir "one-$fill"
  head -c 16384 /dev/zero | tr '\0' "\\$(printf '%03o' "0x$fill")" > "one-$fill/eeprom.bin"
  cp "one-$fill/eeprom.bin" "one-$fill.before"
  out=$(VOXALON_UNIT=virtual:one-$fill fast "$tool" eprom generic.iic 2>&1) || fail "update of $fill: $out"
  expect "one-$fill-size" "EEPROM content saved (7 bytes)" "$out"
  expect "one-$fill-force" "voxalon-update --force eprom eeprom-" "$out"
  write_back "restore-$fill" "$out" "$work/one-$fill" &&
    { cmp -s "one-$fill.before" "one-$fill/eeprom.bin" ||
      fail "restore of $fill: the EEPROM differs from what it held: $(cmp "one-$fill.before" "one-$fill/eeprom.bin")"; }
done

# "backup FILE" makes no folder: one that is not there is refused before the unit is read.
out=$(VOXALON_UNIT=virtual:kept fast "$tool" backup "$work/nowhere/deeper/x.iic" 2>&1) && fail "backup into no folder: $out"
expect backup-no-folder "there is no folder $work/nowhere/deeper" "$out"
[ -e nowhere ] && fail "backup made the folder nowhere"

# With no EEPROM answering the loader reads its filler alone: no backup, nothing saved.
mkdir silent && cp kept/eeprom.bin silent/ && echo eeprom-never-acknowledges > silent/faults.txt
out=$(VOXALON_UNIT=virtual:silent fast "$tool" backup silent.iic 2>&1) && fail "backup of no EEPROM: $out"
expect backup-silent "no EEPROM answered the loader's read" "$out"
[ -e silent.iic ] && fail "a backup of filler was saved"

# A --force backup that fails halfway (the cable pulled at the second read) keeps the file it
# was to replace as it was.
mkdir cut && cp kept/eeprom.bin cut/ && echo "usb-unplug at-request 2 code 0xA9" > cut/faults.txt
printf 'earlier backup' > earlier.iic
out=$(VOXALON_UNIT=virtual:cut fast "$tool" --force backup earlier.iic 2>&1) && fail "cut backup: $out"
[ "$(cat earlier.iic 2>/dev/null)" = "earlier backup" ] || fail "a failed --force backup spoilt the earlier file"
# ... and one that succeeds replaces it whole.
out=$(VOXALON_UNIT=virtual:kept fast "$tool" --force backup earlier.iic 2>&1) || fail "forced backup: $out"
cmp -s earlier.iic kept/eeprom.bin || fail "a --force backup did not replace the file"

# --force writes without the backup it could not save, and says why there is none.
touch not-a-folder
out=$(XDG_STATE_HOME=$work/not-a-folder VOXALON_UNIT=virtual:kept fast "$tool" --force eprom generic.iic 2>&1) \
  || fail "forced update without a backup: $out"
expect forced-why "the EEPROM's content could not be saved before writing: cannot make the folder" "$out"
expect forced-said "; --force: writing without a backup" "$out"
expect forced-written "Firmware downloaded successfully." "$out"
# (Another image than the one just written: that one would need no write.)
out=$(XDG_STATE_HOME=$work/not-a-folder VOXALON_UNIT=virtual:kept fast "$tool" eprom other.iic 2>&1) \
  && fail "update without a backup: $out"
expect unforced-note "  note: --force writes without a backup" "$out"
refuse unforced-written "Writing EEPROM" "$out"

# An interrupt while the backup is read, in real time: nothing is written. An image of the
# whole EEPROM, so that the read lasts.
cp kept/eeprom.bin kept-before.bin
VOXALON_UNIT=virtual:kept "$tool" eprom whole.iic >interrupt.out 2>&1 </dev/null &
runner=$!
background+=("$runner")
for _ in $(seq 100); do grep -q "Reading EEPROM for a backup" interrupt.out 2>/dev/null && break; sleep 0.1; done
kill -INT "$runner"
wait_bounded "$runner" 60; got=$?
[ "$got" = 130 ] || { fail "status interrupted backup: $got"; cat interrupt.out; }
refuse interrupted-backup-written "Writing EEPROM" "$(cat interrupt.out)"
expect interrupted-backup-nothing-left "nothing was left half-done" "$(cat interrupt.out)"
cmp -s kept-before.bin kept/eeprom.bin || fail "an interrupted backup changed the EEPROM"

if [ $failures -eq 0 ]; then echo "EEPROM backup: all checks passed"; fi
exit $((failures > 0))
