#!/usr/bin/env bash
# --trace on the virtual unit, read back with tshark: an EEPROM update and a module download
# show the transfers that carried them. A trace that cannot be written whole fails the run.
# The tshark part is skipped (77) without tshark.
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME=$work  # tshark keeps its profile there
export XDG_STATE_HOME=$work/state
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# A full disk under the trace: the jobs are done, but the run says the trace is not whole and
# does not end with success (status 1), whichever part of the trace was lost.
printf '\xB0\x47\x05\x31\x21\x00\x00' > generic.iic
if [ -w /dev/full ]; then
  for job in "eprom generic.iic" "flash {reset}"; do
    # shellcheck disable=SC2086
    VOXALON_UNIT=virtual VOXALON_TIME=fast timeout -k 5 120 "$tool" --trace /dev/full $job \
      >out 2>&1 </dev/null; got=$?
    [ $got = 1 ] || { fail "trace on a full disk, $job: status $got"; cat out; }
    grep -qF "the trace /dev/full could not be written whole" out ||
      { fail "trace on a full disk, $job: not said"; cat out; }
    ! grep -qF "USB traffic written to" out || { fail "trace on a full disk, $job: said written"; cat out; }
  done
fi

if ! command -v tshark >/dev/null; then
  echo "tshark not installed: the trace's content is not read"
  [ $failures -eq 0 ] && exit 77
  exit 1
fi
fields() { tshark -r "$1" -Y "$2" -T fields "${@:3}" 2>/dev/null; }

VOXALON_UNIT=virtual VOXALON_TIME=fast "$tool" --trace eeprom.pcap eprom generic.iic >out 2>&1 \
  || { fail "eprom run"; cat out; }
# The image goes out in vendor requests 0xA9, its boot marker held back as an erased byte and
# written last on its own; each write is read back.
written=$(fields eeprom.pcap 'usb.setup.bRequest == 0xa9 && usb.bmRequestType == 0x40' -e usb.setup.wLength -e usb.data_fragment -e usb.capdata)
[ "$(cut -f1 <<<"$written" | tr '\n' ' ')" = "7 1 " ] || fail "eeprom writes: $written"
grep -q "ff470531210000" <<<"${written//:/}" || fail "eeprom write data: $written"
[ "$(tail -1 <<<"$written" | cut -f2)" = b0 ] || fail "boot marker: $written"
read_back=$(fields eeprom.pcap 'usb.setup.bRequest == 0xa9 && usb.bmRequestType == 0xc0' -e usb.setup.wLength)
# The backup's reads come first (the image's range, then the boot image the unit holds, as
# far as its last record: what the backup keeps), the update's read-backs last.
[ "$(tail -2 <<<"$read_back" | tr '\n' ' ')" = "7 1 " ] || fail "eeprom read-back: $read_back"
kept=$(stat -c %s "$XDG_STATE_HOME"/voxalon-update/eeprom-*.iic 2>/dev/null)
[ -n "$kept" ] && [ "$kept" -gt 7 ] || fail "no backup of the unit's boot image: $kept"
[ "$(head -n -2 <<<"$read_back" | awk '{ s += $1 } END { print s + 0 }')" = "$kept" ] \
  || fail "backup reads: $(tr '\n' ' ' <<<"$read_back")"
# One loader reads the backup and writes: the CPU is held and let run once.
holds=$(fields eeprom.pcap 'usb.setup.bRequest == 0xa0 && usb.setup.wValue == 0x7f92' -e frame.number | wc -l)
[ "$holds" = 2 ] || fail "CPU hold and release: $holds requests, not 2"
# The loader was put into RAM with the chip's own load request, the CPU held first.
loads=$(fields eeprom.pcap 'usb.setup.bRequest == 0xa0' -e usb.setup.wValue | head -1)
[ "$loads" = 0x7f92 ] || fail "the first RAM load is not the CPU hold: $loads"
completions=$(fields eeprom.pcap 'usb.urb_type == 67 && usb.urb_status == 0' -e frame.number | wc -l)
submissions=$(fields eeprom.pcap 'usb.urb_type == 83' -e frame.number | wc -l)
[ "$completions" -gt 0 ] && [ "$completions" = "$submissions" ] \
  || fail "every transfer completes: $submissions submitted, $completions completed"

head -c 3000 /dev/zero | tr '\0' 'v' > vxuuseng.bin
VOXALON_UNIT=virtual VOXALON_TIME=fast "$tool" --trace module.pcap --no flash vxuuseng.bin >out 2>&1 \
  || { fail "flash run"; cat out; }
# The module's 3000 bytes go out on the data endpoint in interrupt transfers of at most 64.
sent=$(fields module.pcap 'usb.transfer_type == 0x01 && usb.urb_type == 83 && usb.endpoint_address == 0x02 && usb.data_len > 1' -e usb.data_len)
total=$(awk '{ s += $1 } END { print s + 0 }' <<<"$sent")
[ "$total" = 3000 ] || fail "module bytes on the data endpoint: $total"
[ "$(sort -n <<<"$sent" | tail -1)" = 64 ] || fail "largest packet: $(sort -n <<<"$sent" | tail -1)"
# The header's "D" and the poll answers on the reply endpoint.
fields module.pcap 'usb.endpoint_address == 0x02 && usb.urb_type == 83' -e usb.capdata | grep -qx 44 \
  || fail "no download request D"
polls=$(fields module.pcap 'usb.endpoint_address == 0x86 && usb.urb_type == 67' -e frame.number | wc -l)
[ "$polls" -gt 0 ] || fail "no poll answers on endpoint 0x86"

if [ $failures -eq 0 ]; then echo "trace: all checks passed"; fi
exit $((failures > 0))
