#!/bin/bash
# Several virtual units in one VOXALON_UNIT: each chosen by its folder, refused when none is
# chosen, and the jobs run on all at once, one run each, with the table and the worst status.
tool=$1
unit_tool=$2
source "$(dirname "$0")/cli_test_lib.sh"

"$(dirname "$tool")/../firmware/boot_image/make-boot-image" boot.iic >/dev/null ||
  { echo "cannot make boot.iic"; exit 1; }
# Another release of it, so that an update writes what the unit does not hold already.
cp boot.iic other.iic
printf '\x02' | dd of=other.iic bs=1 seek=5 conv=notrunc 2>/dev/null
export VOXALON_UNIT=virtual:a,virtual:b,virtual:c

# The list names each by its folder; nothing is made or locked by it.
out=$(fast "$tool" list 2>&1); status=$?
[ $status -eq 0 ] || fail "list: status $status"
for unit in a b c; do expect "list $unit" "virtual unit in $unit: not made yet" "$out"; done
expect list-note "--unit and the name a line starts with" "$out"
out=$(fast "$tool" --unit ./b list 2>&1)
[ "$out" = "virtual unit in b: not made yet; the first run makes it as it leaves the factory, may be opened" ] ||
  fail "list --unit ./b: $out"

# None chosen: refused with the list, status 2, before any unit is made.
out=$(fast "$tool" flash '{reset}' 2>&1); status=$?
[ $status -eq 2 ] || fail "no --unit: status $status"
expect unchosen "3 units are attached and none was chosen; nothing was run:" "$out"
expect unchosen-list "virtual unit in c:" "$out"
[ ! -e a ] && [ ! -e b ] && [ ! -e c ] || fail "a refused run made a unit's folder"

# Chosen: that unit alone.
out=$(fast "$tool" --unit b flash '{reset}' 2>&1); status=$?
[ $status -eq 0 ] || { fail "--unit b: status $status"; echo "$out"; }
expect chosen "Virtual unit attached (kept in b)" "$out"
[ -d b ] && [ ! -e a ] && [ ! -e c ] || fail "--unit b reached another unit"

# Names that reach nothing, or one unit twice; options that would have several runs share a
# file; questions no one could answer.
while IFS='|' read -r name expected pattern words; do
  # shellcheck disable=SC2086
  out=$(fast "$tool" $words 2>&1); status=$?
  [ $status -eq "$expected" ] || fail "$name: status $status, not $expected"
  expect "$name" "$pattern" "$out"
done <<'CASES'
unknown|3|no unit "d" is attached (VOXALON_UNIT has a b c)|--unit d flash {reset}
twice|2|--unit b and --unit ./b name the same unit; nothing was run|--unit b --unit ./b flash {reset}
all-and-unit|2|--all and --unit do not go together|--all --unit a flash {reset}
trace|2|--trace records one unit's traffic: give --unit once|--all --trace t.pcap flash {reset}
backup|2|backup reads one unit into one file: give --unit once|--unit a --unit b backup x.iic
question|1|answer with --yes or --no; nothing was run|--all flash vxuuseng.bin
CASES
[ ! -e t.pcap ] && [ ! -e x.iic ] && [ ! -e a ] || fail "a refused run wrote something"

# All at once: every unit's lines after its name, the table, status 0; every option passed on.
out=$(fast "$tool" --all -v eprom other.iic 2>&1); status=$?
[ $status -eq 0 ] || { fail "--all: status $status"; echo "$out"; }
for unit in a b c; do
  expect "all $unit lines" "[$unit] Virtual unit attached (kept in $unit)" "$out"
  expect "all $unit -v" "[$unit] Writing EEPROM" "$out"
  grep -qE "^$unit +eprom other.iic +ok +[0-9.]+ s +Firmware downloaded successfully\.$" <<<"$out" ||
    { fail "all: no row for $unit in:"; echo "$out"; }
  cmp -s other.iic <(head -c "$(stat -c %s other.iic)" "$unit/eeprom.bin") || fail "all: $unit's EEPROM"
done
expect all-header "Unit  Job              Outcome  Time   Message" "$out"

# With --json, stdout is one document: each run's unit in the units array, in order.
out=$(fast "$tool" --all --json flash '{reset}' 2>/dev/null); status=$?
[ $status -eq 0 ] || fail "--all --json: status $status"
python3 - "$out" <<'PY' || fail "--all --json: the document"
import json, sys
doc = json.loads(sys.argv[1])
assert doc["exit_status"] == 0 and doc["command"] == "jobs", doc
folders = [u["unit"]["folder"] for u in doc["units"]]
assert folders == ["a", "b", "c"], folders
assert all(u["jobs"][0]["outcome"] == "succeeded" for u in doc["units"]), doc
PY

# One unit failing, one that cannot be a unit: the others go on; the status is the worst.
"$unit_tool" fault b set eeprom-never-acknowledges >/dev/null || fail "cannot fault b"
touch d
out=$(VOXALON_UNIT=virtual:a,virtual:b,virtual:c,virtual:d fast "$tool" --all eprom boot.iic 2>&1); status=$?
[ $status -eq 3 ] || { fail "mixed: status $status, not 3"; echo "$out"; }
grep -qE "^a +eprom boot.iic +ok " <<<"$out" || { fail "mixed: a not ok"; echo "$out"; }
grep -qE "^b +eprom boot.iic +failed " <<<"$out" || { fail "mixed: b not failed"; echo "$out"; }
grep -qE "^c +eprom boot.iic +ok " <<<"$out" || { fail "mixed: c not ok"; echo "$out"; }
grep -qE "^d +eprom boot.iic +no unit " <<<"$out" || { fail "mixed: d not 'no unit'"; echo "$out"; }
"$unit_tool" fault b clear >/dev/null

# A termination signal reaches every run; each stops at its next wait, the table still shows,
# status 130, and no run is left behind holding its folder.
# A release none of them holds, so that every run writes.
cp boot.iic third.iic
printf '\x03' | dd of=third.iic bs=1 seek=5 conv=notrunc 2>/dev/null
"$tool" --all eprom third.iic >term.out 2>&1 </dev/null &
runner=$!
background+=("$runner")
for _ in $(seq 100); do [ "$(grep -c "Reading EEPROM" term.out)" -ge 3 ] && break; sleep 0.1; done
kill -TERM "$runner"
wait_bounded "$runner" 60; status=$?
out=$(cat term.out)
[ $status -eq 130 ] || { fail "SIGTERM: status $status, not 130"; echo "$out"; }
for unit in a b c; do
  grep -qE "^$unit +eprom third.iic +interrupted +[0-9.]+ s +interrupted" <<<"$out" ||
    { fail "SIGTERM: no interrupted row for $unit in:"; echo "$out"; }
done
out=$(fast "$tool" list 2>&1)
refuse "SIGTERM leftover" "in use by another run" "$out"

[ $failures -eq 0 ] && echo "all many-unit cases passed"
[ $failures -eq 0 ]
