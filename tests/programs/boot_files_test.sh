#!/usr/bin/env bash
# The boot-file and boot-image tools as a person uses them: help, and boot files that the
# virtual unit's bootstrap loader takes, so that "{bootstrap}" and then "bootmon.bin" work.
set -u
files_tool=$1 image_tool=$2 update=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

for tool in "$files_tool" "$image_tool"; do
  out=$("$tool" --help) || fail "$(basename "$tool") --help: status $?"
  grep -q "^Usage: $(basename "$tool")" <<<"$out" || fail "$(basename "$tool") --help: $out"
  [ -e ./--help ] && { fail "$(basename "$tool") --help wrote a file"; rm -f ./--help; }
  "$tool" >/dev/null 2>&1; [ $? -eq 2 ] || fail "$(basename "$tool") without arguments: not 2"
done
"$image_tool" voxalon.iic >/dev/null || fail "make-boot-image"
[ "$(head -c 1 voxalon.iic | od -An -tx1 | tr -d ' ')" = b2 ] || fail "the boot image starts with 0xB2"
# The update's check before the open takes what the tool writes as it stands.
out=$(VOXALON_UNIT=virtual VOXALON_TIME=fast "$update" eprom voxalon.iic 2>&1) \
  || { fail "the update refused make-boot-image's image"; echo "$out"; }

head -c 500 /dev/urandom > init.bin
head -c 900 /dev/urandom > monitor.bin
head -c 2000 /dev/urandom > bootmon.bin
: > empty.bin
"$files_tool" init.bin empty.bin >/dev/null 2>&1 && fail "an empty program was framed"
"$files_tool" init.bin monitor.bin >/dev/null || fail "make-boot-files"
[ "$(stat -c %s bootinit.b) $(stat -c %s bootmon.b)" = "509 909" ] \
  || fail "sizes: $(stat -c %s bootinit.b) $(stat -c %s bootmon.b)"

# On a unit whose jumpers are set for the bootstrap loader: the files load the boot monitor,
# which then programs bootmon.bin into module 0.
mkdir unit && echo bootstrap > unit/jumpers.txt
out=$(VOXALON_UNIT=virtual:unit VOXALON_TIME=fast "$update" --no flash '{bootstrap}' flash bootmon.bin 2>&1) \
  || { fail "bootstrap run: status $?"; echo "$out"; }
grep -qF "Boot monitor and initialization files downloaded successfully." <<<"$out" || fail "bootstrap: $out"
cmp -s bootmon.bin unit/flash/module-0.bin || fail "module 0 is not bootmon.bin"

# Unframed programs are not taken: the monitor never starts and the download fails.
cp init.bin bootinit.b && cp monitor.bin bootmon.b
mkdir raw && echo bootstrap > raw/jumpers.txt
VOXALON_UNIT=virtual:raw VOXALON_TIME=fast "$update" --no flash '{bootstrap}' flash bootmon.bin >/dev/null 2>&1 \
  && fail "unframed boot files: the download succeeded"

if [ $failures -eq 0 ]; then echo "boot files: all checks passed"; fi
exit $((failures > 0))
