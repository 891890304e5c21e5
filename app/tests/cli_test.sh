#!/usr/bin/env bash
# The command-line front end on the virtual unit, as a person would use it.
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
expect() {  # expect NAME PATTERN OUTPUT
  if ! grep -qF -- "$2" <<<"$3"; then
    echo "FAIL $1: expected \"$2\" in:"; echo "$3"; failures=$((failures + 1))
  fi
}

printf '\xB0\x47\x05\x31\x21\x00\x00' > generic.iic
out=$(VOXALON_UNIT=virtual:unit VOXALON_TIME=fast "$tool" eprom GENERIC.IIC 2>&1)
expect attached "Virtual unit attached (kept in unit): no hardware is used." "$out"
expect written "] Firmware downloaded successfully." "$out"
[ -s unit/eeprom.bin ] || { echo "FAIL state: the unit's EEPROM was not kept"; failures=$((failures + 1)); }

# The unit now presents the chip maker's identity, so the product driver finds nothing.
out=$(VOXALON_UNIT=virtual:unit VOXALON_TIME=fast "$tool" flash '{reset}' 2>&1)
expect generic-now "***Error: Voxalon USB driver cannot be found." "$out"

# A language module into the synthesizer's flash, then no further module.
head -c 3000 /dev/zero | tr '\0' 'v' > vxuuseng.bin
out=$(VOXALON_UNIT=virtual:fresh VOXALON_TIME=fast "$tool" --no flash VXUUSENG.BIN 2>&1)
expect module "] File downloaded successfully." "$out"
expect asked "] Would you like to download another language module?" "$out"
expect declined "  -> No" "$out"
expect normal "] Please be sure to turn your Voxalon unit off and then back on for normal operation." "$out"
cmp -s vxuuseng.bin fresh/flash/module-1.bin || { echo "FAIL flash: module 1 differs from the file"; failures=$((failures + 1)); }

out=$(VOXALON_UNIT=virtual VOXALON_TIME=fast "$tool" eprom missing.iic cancel 2>&1)
expect missing "] The file missing.iic could not be found." "$out"

out=$("$tool" 2>&1); status=$?
[ $status -eq 2 ] || { echo "FAIL usage: status $status"; failures=$((failures + 1)); }
expect usage "usage: voxalon-update" "$out"

out=$(VOXALON_UNIT=elsewhere "$tool" eprom x.iic 2>&1); status=$?
[ $status -eq 2 ] || { echo "FAIL unknown unit: status $status"; failures=$((failures + 1)); }

if [ $failures -eq 0 ]; then echo "command line: all checks passed"; fi
exit $((failures > 0))
