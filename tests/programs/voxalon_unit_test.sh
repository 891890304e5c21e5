#!/usr/bin/env bash
# voxalon-unit on a folder, and the utility on folders it cannot use.
# Usage: voxalon_unit_test.sh VOXALON_UNIT_TOOL VOXALON_UPDATE
set -uo pipefail
tool=$1
update=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_in() {  # TEXT PATTERN WHAT
  grep -qF -- "$2" <<<"$1" || fail "$3: expected \"$2\" in: $1"
}

out=$("$tool" create unit 2>&1) || fail "create: $out"
out=$("$tool" show unit 2>&1) || fail "show: $out"
expect_in "$out" 'opened as \\.\dadar-0, the product driver' "factory unit"
expect_in "$out" '(a boot program)' "factory EEPROM"
expect_in "$out" 'flash module 6: erased' "flash"
expect_in "$out" 'jumpers:      normal' "jumpers"
expect_in "$out" 'faults:       none' "no faults"

out=$("$tool" create unit 2>&1) && fail "create over a unit succeeded"
expect_in "$out" 'already holds a unit; --replace makes a new one' "create twice"

"$tool" fault unit set usb-unplug at-request 3 after-bytes 64 >/dev/null || fail "set unplug"
"$tool" fault unit set endpoint-nak endpoint out2 >/dev/null || fail "set nak"
"$tool" fault unit set endpoint-nak endpoint in6 >/dev/null || fail "set second nak"
"$tool" fault unit set usb-unplug at-ms 40 >/dev/null || fail "replace unplug"
out=$("$tool" fault unit list)
expect_in "$out" 'usb-unplug at-ms 40' "the later unplug replaces the first"
[ "$(grep -c usb-unplug unit/faults.txt)" = 1 ] || fail "two unplug lines: $(cat unit/faults.txt)"
[ "$(grep -c endpoint-nak unit/faults.txt)" = 2 ] || fail "endpoints are faulted one by one"

out=$("$tool" fault unit set usb-unplug at-ms x 2>&1) && fail "a bad value was taken"
expect_in "$out" 'at-ms takes a whole number, not "x"' "bad value"
out=$("$tool" fault unit set gremlins 2>&1) && fail "an unknown fault was taken"
expect_in "$out" 'unknown fault "gremlins"' "unknown fault"

"$tool" fault unit clear endpoint-nak >/dev/null || fail "clear one"
grep -q endpoint-nak unit/faults.txt && fail "endpoint-nak still set"
"$tool" fault unit clear >/dev/null || fail "clear all"
[ -e unit/faults.txt ] && fail "faults.txt left after clearing all"

"$tool" jumpers unit bootstrap >/dev/null || fail "jumpers"
[ "$(cat unit/jumpers.txt)" = bootstrap ] || fail "jumpers.txt: $(cat unit/jumpers.txt)"

out=$("$tool" create bare --no-eeprom 2>&1) || fail "create --no-eeprom: $out"
out=$("$tool" show bare)
expect_in "$out" 'EEPROM:       none fitted' "no EEPROM"
expect_in "$out" 'opened as \\.\ezusb-0, the generic driver' "no EEPROM: the chip's identity"

# A fault file that does not parse stops the utility before its job, naming file and line.
printf 'seed 4\nlose-to-synthesizer sometimes\n' > unit/faults.txt
out=$("$tool" show unit 2>&1) && fail "show took a bad fault file"
expect_in "$out" 'faults.txt:2: lose-to-synthesizer: "sometimes" has no value' "show, bad fault file"
out=$(VOXALON_TIME=fast VOXALON_UNIT=virtual:unit "$update" cancel 2>&1)
status=$?
[ $status -ne 0 ] && [ $status -lt 128 ] || fail "utility on a bad fault file: status $status"
expect_in "$out" 'faults.txt:2: lose-to-synthesizer: "sometimes" has no value' "utility, bad fault file"
grep -q 'Virtual unit attached' <<<"$out" && fail "the unit was attached anyway: $out"
rm unit/faults.txt

# A module larger than the flash holds is an error, and the file is left as it was.
head -c 3145728 /dev/zero > unit/flash/module-2.bin
out=$(VOXALON_TIME=fast VOXALON_UNIT=virtual:unit "$update" cancel 2>&1)
status=$?
[ $status -ne 0 ] && [ $status -lt 128 ] || fail "utility on a 3 MB module: status $status"
expect_in "$out" 'module-2.bin holds 3145728 bytes' "3 MB module"
[ "$(stat -c %s unit/flash/module-2.bin)" = 3145728 ] || fail "the 3 MB module was replaced"
rm unit/flash/module-2.bin

# A file where the folder should be.
touch notafolder
out=$(VOXALON_TIME=fast VOXALON_UNIT=virtual:notafolder "$update" cancel 2>&1)
status=$?
[ $status -ne 0 ] && [ $status -lt 128 ] || fail "utility on a file as folder: status $status"
expect_in "$out" 'is not a folder' "file as folder"

[ $failures -eq 0 ] && echo "all passed"
exit $((failures > 0))
