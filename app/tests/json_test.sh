#!/usr/bin/env bash
# --json read back by python3's json module, --dry-run from the request log, and the bytes a
# person without sight gets: the bell where the dialog beeps, whole lines in plain mode.
set -u
tool=$1
source "$(dirname "${BASH_SOURCE[0]}")/cli_test_lib.sh"
make_boot_image=$2

# check NAME STDOUT-FILE PYTHON: the file must be one JSON document (nothing else on stdout);
# the Python lines see it as doc, and fail by raising.
check() {
  python3 - "$2" "$3" <<'PY' || fail "$1"
import json, sys, zlib, os
text = open(sys.argv[1]).read()
try:
    doc = json.loads(text)
except ValueError as error:
    sys.exit("stdout is not one JSON document (%s):\n%s" % (error, text))
def crc(name):
    return "%08x" % (zlib.crc32(open(name, "rb").read()) & 0xFFFFFFFF)
try:
    exec(sys.argv[2])
except AssertionError as error:
    sys.exit("%s\n%s" % (error, json.dumps(doc, indent=1)))
PY
}

"$make_boot_image" boot.iic >/dev/null || fail "make-boot-image"
head -c 3000 /dev/zero | tr '\0' 'v' > vxuuseng.bin
printf '\x42\x00' > bad.iic

# An EEPROM update: the image's bytes and CRC-32, the backup, the box, unit time. The unit
# first gets another image, so that the factory image is written again.
printf '\xB0\x47\x05\x31\x21\x00\x00' > other.iic
VOXALON_UNIT=virtual:unit fast "$tool" -q eprom other.iic >/dev/null 2>&1 || fail "eprom: other image"
VOXALON_UNIT=virtual:unit fast "$tool" --json eprom BOOT.IIC >out.json 2>err.txt; status=$?
[ $status -eq 0 ] || { fail "eprom: status $status"; cat err.txt; }
expect eprom-human-on-stderr "Firmware downloaded successfully." "$(cat err.txt)"
check eprom out.json '
assert doc["exit_status"] == 0 and doc["command"] == "jobs" and doc["dry_run"] is False
assert len(doc["units"]) == 1
unit = doc["units"][0]
assert unit["unit"] == {"kind": "virtual", "folder": "unit"}, unit["unit"]
(job,) = unit["jobs"]
assert job["words"] == "eprom BOOT.IIC" and job["outcome"] == "succeeded" and job["exit_status"] == 0
assert job["messages"][0]["text"].startswith("Firmware downloaded successfully.\nMake sure"), job["messages"]
(image,) = job["files"]
size = os.path.getsize("boot.iic")
assert image == {"name": "boot.iic", "role": "image", "bytes": size, "crc32": crc("boot.iic"), "sent_bytes": size}, image
assert job["written"] is True
backup = job["backup"]
assert backup["saved"] and os.path.getsize(backup["path"]) == backup["bytes"] == size, backup
assert backup["unchanged"] is False, backup
phases = {p["phase"]: p for p in job["phases"]}
assert phases["Writing EEPROM"]["done"] == size and phases["Writing EEPROM"]["duration_ms"] > 1000, phases
assert job["unit_time_ms"] >= phases["Writing EEPROM"]["duration_ms"]
assert job["started_at"].endswith("Z")
'

# The same image again: the EEPROM holds it, so nothing is written and no backup is saved.
VOXALON_UNIT=virtual:unit fast "$tool" --json eprom boot.iic >out.json 2>err.txt; status=$?
[ $status -eq 0 ] || { fail "eprom again: status $status"; cat err.txt; }
check eprom-again out.json '
(job,) = doc["units"][0]["jobs"]
assert job["outcome"] == "succeeded" and job["written"] is False, job
assert job["backup"]["unchanged"] is True and job["backup"]["saved"] is False, job["backup"]
assert "Writing EEPROM" not in [p["phase"] for p in job["phases"]], job["phases"]
'

# A module and its question; then the unit left with the chip's identity finds no product.
VOXALON_UNIT=virtual:fresh fast "$tool" --json --no flash vxuuseng.bin >out.json 2>err.txt
check module out.json '
(job,) = doc["units"][0]["jobs"]
assert job["outcome"] == "succeeded", job["outcome"]
texts = [m["text"] for m in job["messages"]]
assert texts[:2] == ["File downloaded successfully.", "Would you like to download another language module?"], texts
assert job["messages"][1]["answer"] == "no" and "answer" not in job["messages"][0]
assert job["files"] == [{"name": "vxuuseng.bin", "role": "module", "bytes": 3000, "crc32": crc("vxuuseng.bin"), "sent_bytes": 3000}], job["files"]
assert [p["phase"] for p in job["phases"]] == ["Waiting for the boot monitor", "Sending module", "Programming flash"], job["phases"]
'
printf '\xB0\x47\x05\x31\x21\x00\x00' > generic.iic
VOXALON_UNIT=virtual:gen fast "$tool" -q eprom generic.iic >/dev/null 2>&1
VOXALON_UNIT=virtual:gen fast "$tool" --json flash '{reset}' flash '{normal}' >out.json 2>err.txt; status=$?
[ $status -eq 3 ] || fail "no unit: status $status"
check no-unit out.json '
assert doc["exit_status"] == 3
first, second = doc["units"][0]["jobs"]
assert first["outcome"] == "no_unit" and first["exit_status"] == 3, first
assert first["messages"][0]["error"] is True
assert second["outcome"] == "not_run" and second["started_at"] is None, second
assert doc["errors"] == ["not run, the run had ended: flash {normal}"], doc["errors"]
'

# Refused by the dialog, and refused before anything runs.
VOXALON_UNIT=virtual fast "$tool" --json eprom missing.iic >out.json 2>err.txt; status=$?
[ $status -eq 1 ] || fail "missing: status $status"
check missing out.json '
(job,) = doc["units"][0]["jobs"]
assert job["outcome"] == "refused" and job["exit_status"] == 1
assert [m["text"] for m in job["messages"]] == ["The file missing.iic could not be found."]
assert job["files"][0]["bytes"] is None and job["written"] is False
'
VOXALON_UNIT=virtual fast "$tool" --json eprom bad.iic >out.json 2>err.txt; status=$?
[ $status -eq 1 ] || fail "bad image: status $status"
check refused-first out.json '
(job,) = doc["units"][0]["jobs"]
assert job["outcome"] == "refused" and job["messages"] == [] and job["started_at"] is None, job
assert "first byte is 0x42" in doc["errors"][0], doc["errors"]
'
VOXALON_UNIT=nowhere "$tool" --json flash '{reset}' >out.json 2>err.txt; status=$?
[ $status -eq 2 ] || fail "usage: status $status"
check usage out.json 'assert doc["exit_status"] == 2 and doc["units"] == [] and "nowhere" in doc["errors"][0]'
"$tool" --json --bogus >out.json 2>err.txt
check usage-option out.json 'assert doc["exit_status"] == 2 and doc["command"] == "usage"'

# list and backup.
VOXALON_UNIT=virtual:unit "$tool" --json list >out.json 2>err.txt
check list out.json '
(unit,) = doc["units"]
assert unit["unit"]["where"] == "virtual:unit" and unit["unit"]["kind"] == "product" and unit["unit"]["may_open"] is True, unit
'
VOXALON_UNIT=virtual:unit fast "$tool" --json backup saved.iic >out.json 2>err.txt
check backup out.json '
backup = doc["units"][0]["backup"]
assert backup["saved"] and backup["path"] == "saved.iic" and backup["bytes"] == os.path.getsize("saved.iic"), backup
'

# Several runs, one document: the units arrays joined.
VOXALON_UNIT=virtual:unit "$tool" --json list >a.json 2>/dev/null
VOXALON_UNIT=virtual:fresh "$tool" --json list >b.json 2>/dev/null
python3 -c '
import json, sys
docs = [json.load(open(n)) for n in ("a.json", "b.json")]
joined = dict(docs[0], units=docs[0]["units"] + docs[1]["units"])
assert [u["unit"]["where"] for u in joined["units"]] == ["virtual:unit", "virtual:fresh"]
' || fail "units arrays do not join"

# Dry runs send nothing that changes the unit: the test unit's log holds only opens and
# closes, the virtual unit's trace (-vv) no request, and its folder stays as it was.
for job in "eprom boot.iic" "flash vxuuseng.bin" "flash {normal}" "flash {bootstrap}" "flash {reset}" "flash {leave}"; do
  # shellcheck disable=SC2086
  VOXALON_UNIT=test fast "$tool" --dry-run $job >out.txt 2>&1; status=$?
  [ $status -eq 0 ] || fail "dry run $job: status $status"
  log=$(sed -n '/^What reached the test unit:/,$p' out.txt)
  expect "dry run $job: log" "open  \\\\.\\dadar-0" "$log"
  refuse "dry run $job: a request" " code " "$log"
  expect "dry run $job: said" "nothing was sent to it" "$(cat out.txt)"
done
cp -r fresh fresh.before
VOXALON_UNIT=virtual:fresh fast "$tool" --json --dry-run -vv --yes flash vxuuseng.bin flash '{reset}' >out.json 2>err.txt; status=$?
[ $status -eq 0 ] || fail "dry run on the virtual unit: status $status"
refuse dry-run-trace "moved" "$(cat err.txt)"
# last-run.txt tells of the run itself, not of the unit.
diff -r -x last-run.txt fresh.before fresh >/dev/null || fail "dry run: the unit's folder changed"
grep -qx "synthesizer-resets 0" fresh/last-run.txt || fail "dry run: the synthesizer was reset"
check dry-run out.json '
assert doc["dry_run"] is True and doc["exit_status"] == 0
module, reset = doc["units"][0]["jobs"]
assert module["outcome"] == "dry_run" and module["device"] == "\\\\.\\dadar-0", module
assert module["files"][0]["crc32"] == crc("vxuuseng.bin") and module["files"][0]["sent_bytes"] == 0
assert module["written"] is False and module["messages"] == [] and module["phases"] == []
assert reset["outcome"] == "dry_run"
'
# A refusal in a dry run gives the status a real run would.
VOXALON_UNIT=virtual fast "$tool" --json --dry-run flash vxugermn.bin >out.json 2>err.txt; status=$?
[ $status -eq 1 ] || fail "dry run refusal: status $status"
check dry-run-refusal out.json '
(job,) = doc["units"][0]["jobs"]
assert job["outcome"] == "refused" and job["messages"][0]["text"] == "The file vxugermn.bin could not be found."
'
VOXALON_UNIT=virtual:gen fast "$tool" --dry-run flash '{reset}' >/dev/null 2>&1; status=$?
[ $status -eq 3 ] || fail "dry run without a unit: status $status"

# The bytes on a terminal (a pseudo-terminal, raw, so that nothing is added on the way) and
# on a pipe. A module download beeps: the bell rings there unless -q or --no-bell.
cat > onpty.py <<'PY'
import os, pty, sys, time, tty, select
pid, fd = pty.fork()
if pid == 0:
    tty.setraw(0)
    os.execvp(sys.argv[2], sys.argv[2:])
out = b""
deadline = time.time() + 60
while time.time() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.5)
    if ready:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    elif os.waitpid(pid, os.WNOHANG)[0]:
        break
else:
    os.kill(pid, 9)
try:
    os.waitpid(pid, 0)
except ChildProcessError:
    pass
open(sys.argv[1], "wb").write(out)
PY
on_terminal() {  # on_terminal FILE [ENV=VALUE]... -- ARGS...
  local file=$1; shift
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  env VOXALON_UNIT=virtual VOXALON_TIME=fast TERM=xterm "${envs[@]}" python3 onpty.py "$file" "$tool" "$@" </dev/null
}
has() { python3 -c 'import sys; sys.exit(0 if sys.argv[2].encode().decode("unicode_escape").encode("latin-1") in open(sys.argv[1],"rb").read() else 1)' "$1" "$2"; }
# case: name, environment, options, then whether the bell, a carriage return and an escape show
while read -r name envs options bell cr esc; do
  [ "$envs" = - ] && envs=
  [ "$options" = - ] && options=
  # shellcheck disable=SC2086
  on_terminal "$name.bytes" $envs -- $options --no flash vxuuseng.bin
  for what in "bell:\\x07:$bell" "cr:\\r:$cr" "esc:\\x1b:$esc"; do
    IFS=: read -r label byte want <<<"$what"
    if has "$name.bytes" "$byte"; then got=yes; else got=no; fi
    [ "$got" = "$want" ] || fail "terminal $name: $label $got, expected $want"
  done
  has "$name.bytes" "for normal operation." || fail "terminal $name: no result"
done <<'CASES'
default  -          -          yes yes yes
plain    -          --plain    yes no  no
dumb     TERM=dumb  -          yes no  no
quiet    -          -q         no  no  no
nobell   -          --no-bell  no  yes yes
CASES
# Plain mode: each progress line whole, once.
python3 -c '
import sys
lines = open("plain.bytes", "rb").read().decode().split("\n")
sent = [l for l in lines if l.startswith("Sending module:")]
assert sent and sent[-1].startswith("Sending module: 3000 B of 3000 B (100%)"), sent
assert len(sent) == len(set(sent)), sent
' || fail "plain: progress lines"
VOXALON_UNIT=virtual fast "$tool" --no flash vxuuseng.bin >piped.bytes 2>&1
has piped.bytes "\\x07" && fail "piped: the bell rang"
has piped.bytes "\\r" && fail "piped: a carriage return"
# -v on a pipe: each phase's start and end with its duration.
VOXALON_UNIT=virtual fast "$tool" -v --no flash vxuuseng.bin >verbose.txt 2>&1
expect verbose-start "Sending module: started, 3000 to go" "$(cat verbose.txt)"
expect verbose-end "Sending module: ended after " "$(cat verbose.txt)"

[ $failures -eq 0 ] && echo "json: all passed" || { echo "json: $failures failed"; exit 1; }
