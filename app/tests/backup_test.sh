#!/usr/bin/env bash
# The EEPROM's backup on the virtual unit: made on demand and before every update, written back
# byte for byte, and an interrupt while it is read writes nothing. Apart from the other
# command-line cases because the restore writes the whole EEPROM, the longest job of all.
set -u
tool=$1
source "$(dirname "${BASH_SOURCE[0]}")/cli_test_lib.sh"
printf '\xB0\x47\x05\x31\x21\x00\x00' > generic.iic

# The EEPROM's content is saved before an update writes it, and writing the backup restores it.
out=$(VOXALON_UNIT=virtual:kept fast "$tool" backup before.iic 2>&1) || fail "backup: $out"
cmp -s before.iic kept/eeprom.bin || fail "backup: before.iic is not the unit's EEPROM"
out=$(VOXALON_UNIT=virtual:kept fast "$tool" backup before.iic 2>&1) && fail "backup replaced a file: $out"
expect backup-kept "before.iic is there already; --force replaces it" "$out"
out=$(VOXALON_UNIT=virtual:kept fast "$tool" eprom generic.iic 2>&1) || fail "update after backup: $out"
expect backup-said "EEPROM content saved (16384 bytes) to $work/state/voxalon-update/eeprom-" "$out"
saved=$(ls state/voxalon-update/eeprom-*-16d0-2001.iic 2>/dev/null | head -1)
cmp -s before.iic "$saved" || fail "the backup before the update is not what the EEPROM held"
cmp -s generic.iic <(head -c 7 kept/eeprom.bin) || fail "the update did not write generic.iic"
out=$(cd "$(dirname "$saved")" && VOXALON_UNIT=virtual:$work/kept fast "$tool" eprom "$(basename "$saved")" 2>&1) \
  || fail "restore: $out"
cmp -s before.iic kept/eeprom.bin || fail "restore: the EEPROM differs from what it held before"

# An interrupt while the backup is read, in real time: nothing is written.
cp kept/eeprom.bin kept-before.bin
VOXALON_UNIT=virtual:kept "$tool" eprom generic.iic >interrupt.out 2>&1 </dev/null &
runner=$!
background+=("$runner")
for _ in $(seq 100); do grep -q "Reading EEPROM for a backup" interrupt.out 2>/dev/null && break; sleep 0.1; done
kill -INT "$runner"
wait_bounded "$runner" 60; got=$?
[ "$got" = 130 ] || { fail "status interrupted backup: $got"; cat interrupt.out; }
refuse interrupted-backup-written "Writing EEPROM" "$(cat interrupt.out)"
cmp -s kept-before.bin kept/eeprom.bin || fail "an interrupted backup changed the EEPROM"

if [ $failures -eq 0 ]; then echo "EEPROM backup: all checks passed"; fi
exit $((failures > 0))
