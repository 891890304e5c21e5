#!/usr/bin/env bash
# voxalon-unit on a folder, and the utility on folders it cannot use.
# Usage: voxalon_unit_test.sh VOXALON_UNIT_TOOL VOXALON_UPDATE
set -uo pipefail
tool=$1
update=$2
work=$(mktemp -d)
holder=
trap '[ -n "$holder" ] && kill -KILL "$holder" 2>/dev/null; rm -rf "$work"' EXIT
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
expect_in "$out" 'at-ms takes a whole number from 0 to 4294967295, not "x"' "bad value"
out=$("$tool" fault unit set gremlins 2>&1) && fail "an unknown fault was taken"
expect_in "$out" 'unknown fault "gremlins"' "unknown fault"
# Endpoints the chip does not have are refused, not set to do nothing.
for endpoint in in8 out8 in0 out15; do
  out=$("$tool" fault unit set endpoint-stall endpoint $endpoint 2>&1) && fail "endpoint $endpoint was taken"
  expect_in "$out" "endpoint takes control, in1 to in7 or out1 to out7, not \"$endpoint\"" "endpoint $endpoint"
done
grep -q endpoint-stall unit/faults.txt && fail "a refused endpoint reached the file: $(cat unit/faults.txt)"

# A misspelt name to clear is an error naming the faults there are, and clears nothing.
before=$(cat unit/faults.txt)
out=$("$tool" fault unit clear endpoint-nack 2>&1) && fail "clearing a misspelt fault succeeded"
expect_in "$out" 'unknown fault "endpoint-nack"; the faults are ' "misspelt clear"
expect_in "$out" 'endpoint-nak, ' "misspelt clear names the known faults"
out=$("$tool" fault unit clear synthesizer-silent 2>&1) && fail "clearing a fault not set succeeded"
expect_in "$out" 'no fault synthesizer-silent is set' "clear of a fault not set"
[ "$(cat unit/faults.txt)" = "$before" ] || fail "a failed clear changed faults.txt"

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
[ $status -eq 3 ] || fail "utility on a bad fault file: status $status, not 3 (no unit)"
expect_in "$out" 'faults.txt:2: lose-to-synthesizer: "sometimes" has no value' "utility, bad fault file"
grep -q 'Virtual unit attached' <<<"$out" && fail "the unit was attached anyway: $out"
rm unit/faults.txt

# A module larger than the flash holds is an error, and the file is left as it was.
head -c 3145728 /dev/zero > unit/flash/module-2.bin
out=$(VOXALON_TIME=fast VOXALON_UNIT=virtual:unit "$update" cancel 2>&1)
status=$?
[ $status -eq 3 ] || fail "utility on a 3 MB module: status $status, not 3 (no unit)"
expect_in "$out" 'module-2.bin holds 3145728 bytes' "3 MB module"
[ "$(stat -c %s unit/flash/module-2.bin)" = 3145728 ] || fail "the 3 MB module was replaced"
rm unit/flash/module-2.bin

# Folders that cannot be a unit: no unit to open (status 3), as when none is plugged in, for a
# job and for the list alike, and what is there left alone. A folder this user may not write
# in, or not read, is tried as an ordinary user (as root, as nobody, when that user may run the
# utility from here).
echo "mine" > notafolder
mkdir -p flashfile && echo "mine" > flashfile/flash
printf 'seed 4\nunplug\n' > badfaults.txt && mkdir -p badfaults && mv badfaults.txt badfaults/faults.txt
mkdir -p readonly noentry && chmod 555 readonly && chmod 000 noentry
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  "${as_user[@]}" "$update" --version >/dev/null 2>&1 || as_user=(skip)
fi
unusable=(
  "notafolder|is a file, not a folder"
  "flashfile|flash is not a folder"
  "badfaults|faults.txt:2: unknown fault \"unplug\""
  "readonly|readonly"
  "noentry|noentry"
)
snapshot_all() { sha1sum notafolder flashfile/flash badfaults/faults.txt; ls -la --time-style=full-iso readonly; }
before=$(snapshot_all 2>&1)
for entry in "${unusable[@]}"; do
  folder=${entry%%|*}
  said=${entry#*|}
  runner=()
  case $folder in readonly | noentry) runner=("${as_user[@]}") ;; esac
  if [ "${runner[*]}" = skip ]; then
    echo "skipped the $folder folder: no user but root may run the utility here"
    continue
  fi
  for command in cancel list; do
    out=$(VOXALON_TIME=fast VOXALON_UNIT=virtual:$folder "${runner[@]}" "$update" $command 2>&1)
    status=$?
    [ $status -eq 3 ] || fail "utility $command on the $folder folder: status $status, not 3: $out"
    expect_in "$out" "$said" "$command on the $folder folder"
    grep -q 'Virtual unit attached' <<<"$out" && fail "$command on the $folder folder attached it: $out"
  done
done
after=$(snapshot_all 2>&1)
[ "$after" = "$before" ] || fail "a folder that cannot be a unit was changed: $(diff <(echo "$before") <(echo "$after"))"
chmod 755 readonly noentry

# One run at a time on a folder. The first run holds it (in real time, the module takes half a
# minute to send; the run is ended once the checks are done); a second run, the list and the
# tool's changes are refused without touching it, and show still tells what it holds.
rm -rf busy
"$tool" create busy >/dev/null || fail "create busy"
head -c 200000 /dev/zero | tr '\0' 'v' > vxuuseng.bin
VOXALON_UNIT=virtual:busy "$update" --no flash vxuuseng.bin >holder.out 2>&1 </dev/null &
holder=$!
for _ in $(seq 200); do grep -q "attached" holder.out 2>/dev/null && break; sleep 0.1; done
grep -q "attached" holder.out || fail "the first run did not attach: $(cat holder.out)"
snapshot() { (cd busy && find . -type f -print0 | sort -z | xargs -0 sha1sum; ls -la --time-style=full-iso . flash); }
before=$(snapshot)
in_use="the virtual unit in busy is in use by another run (process $holder)"
out=$(VOXALON_TIME=fast VOXALON_UNIT=virtual:busy timeout 60 "$update" cancel 2>&1)
status=$?
[ $status -eq 3 ] || fail "second run: status $status: $out"
expect_in "$out" "$in_use; nothing in it was touched" "second run"
grep -q 'Virtual unit attached' <<<"$out" && fail "second run attached: $out"
out=$(VOXALON_TIME=fast VOXALON_UNIT=virtual:busy timeout 60 "$update" list 2>&1)
status=$?
[ $status -eq 3 ] || fail "list of a held folder: status $status: $out"
expect_in "$out" "virtual unit in busy: in use by another run (process $holder), may not be opened now" "list"
for change in "fault busy set synthesizer-silent" "fault busy clear" "jumpers busy bootstrap" \
              "create busy --replace --blank-eeprom"; do
  # shellcheck disable=SC2086
  out=$(timeout 60 "$tool" $change 2>&1) && fail "$change while held succeeded"
  expect_in "$out" "$in_use; nothing was changed" "$change while held"
done
out=$(timeout 60 "$tool" show busy 2>&1) || fail "show while held: $out"
expect_in "$out" "in use:       by another run (process $holder)" "show while held"
expect_in "$out" '(a boot program)' "show while held tells the EEPROM"
after=$(snapshot)
[ "$after" = "$before" ] || fail "the held folder was touched: $(diff <(echo "$before") <(echo "$after"))"
kill -0 "$holder" 2>/dev/null || fail "the first run ended before the checks: $(cat holder.out)"
kill -TERM "$holder"
for _ in $(seq 300); do kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$holder" 2>/dev/null
wait "$holder"
holder=
out=$("$tool" fault busy set synthesizer-silent 2>&1) || fail "set after the run ended: $out"
out=$("$tool" show busy 2>&1)
grep -q "in use:" <<<"$out" && fail "show after the run still says in use: $out"

[ $failures -eq 0 ] && echo "all passed"
exit $((failures > 0))
