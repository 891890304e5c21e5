#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a scratch root, runs the
# installed programs there on a virtual unit, and asks lintian about it.
# Usage: package_test.sh BUILD_FOLDER "VENDOR:PRODUCT ..." PROGRAM...
# (the unit's identities in hex as udev writes them, the product's first)
set -u
build=$1
pairs=$2
shift 2
programs=("$@")
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb: not a Debian system"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state  # the EEPROM backup before the update stays here
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; echo "FAIL cpack"; exit 1; }
deb=$(ls "$work"/package/voxalon-update_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL no voxalon-update_*.deb was made"; exit 1; }

root=$work/root
dpkg -x "$deb" "$root"
for program in voxalon-update "${programs[@]}"; do
  [ -x "$root/usr/bin/$program" ] || fail "the package lacks /usr/bin/$program"
done
for file in usr/lib/udev/rules.d/70-voxalon.rules usr/share/doc/voxalon-update/README.md \
            usr/share/doc/voxalon-update/copyright usr/share/doc/voxalon-update/changelog.gz \
            usr/share/bash-completion/completions/voxalon-update; do
  [ -e "$root/$file" ] || fail "the package lacks /$file"
done
for program in "$root"/usr/bin/*; do
  [ -e "$root/usr/share/man/man1/$(basename "$program").1.gz" ] ||
    fail "the package has no manual page for $(basename "$program")"
done
# Every program answers --help and --version on stdout, with status 0, its version its own.
version=$(dpkg-deb -f "$deb" Version)
version=${version#*:}  # the upstream version the programs carry
version=${version%-*}
for program in "$root"/usr/bin/*; do
  name=$(basename "$program")
  for option in --help --version; do
    out=$("$program" $option 2>"$work/stderr")
    status=$?
    [ $status -eq 0 ] || fail "$name $option: status $status: $out $(cat "$work/stderr")"
    [ -n "$out" ] || fail "$name $option: nothing on stdout"
  done
  grep -qx "$name $version" <<<"$(head -1 <<<"$out")" || fail "$name --version: \"$(head -1 <<<"$out")\", not \"$name $version\""
  grep -q "^Usage: $name" <<<"$("$program" --help 2>/dev/null)" || fail "$name --help shows no usage"
done

# The rule gives access to the unit's identities, each by vendor and product, and to no other.
rules=$root/usr/lib/udev/rules.d/70-voxalon.rules
given=$(grep -v '^#' "$rules" | grep . | while read -r rule; do
  sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]*\)", ATTR{idProduct}=="\([0-9a-f]*\)".*/\1:\2/p' <<<"$rule" |
    grep . || echo "rule-without-a-product"
done | sort | tr '\n' ' ')
wanted=$(tr ' ' '\n' <<<"$pairs" | grep . | sort | tr '\n' ' ')
[ "$given" = "$wanted" ] && echo "the udev rule gives access to $given(vendor:product) only" ||
  fail "the udev rule names $given; wanted exactly $wanted"
dpkg-deb -f "$deb" Depends | grep -q libusb-1.0-0 || fail "the package does not depend on libusb"

# The installed programs, on a virtual unit: the unit's boot image into its EEPROM, then a
# language module into its synthesizer's flash.
mkdir "$work/run"
cd "$work/run"
export XDG_STATE_HOME=$work/state  # the update's EEPROM backup stays with the test
"$root/usr/bin/make-boot-image" voxalon.iic || fail "make-boot-image"
out=$(VOXALON_UNIT=virtual:unit VOXALON_TIME=fast "$root/usr/bin/voxalon-update" eprom VOXALON.IIC 2>&1)
grep -qF "Firmware downloaded successfully." <<<"$out" || { echo "$out"; fail "eprom job"; }
cmp -s -n "$(stat -c %s voxalon.iic)" voxalon.iic unit/eeprom.bin || fail "the unit's EEPROM does not hold the image"
head -c 2000 /dev/urandom > vxuuseng.bin
out=$(VOXALON_UNIT=virtual:unit VOXALON_TIME=fast "$root/usr/bin/voxalon-update" --no flash vxuuseng.bin 2>&1)
grep -qF "File downloaded successfully." <<<"$out" || { echo "$out"; fail "flash job"; }
cmp -s vxuuseng.bin unit/flash/module-1.bin || fail "module 1 in the unit's flash differs from the file"
if [ -x "$root/usr/bin/voxalon-unit" ]; then
  crc=$(gzip -c vxuuseng.bin | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' ')
  shown=$("$root/usr/bin/voxalon-unit" show unit 2>&1)
  grep -qi "flash module 1: 2000 bytes, CRC-32 $crc" <<<"$shown" ||
    { echo "$shown"; fail "the installed voxalon-unit does not show the module just written"; }
fi

# The Ansible collection where Ansible finds collections installed for every user: its
# documentation renders, and its module runs the installed utility on the unit.
collection=$root/usr/share/ansible/collections/ansible_collections/voxalon/usb
for file in galaxy.yml README.md meta/runtime.yml plugins/modules/voxalon_update.py \
            plugins/modules/voxalon_units.py plugins/module_utils/voxalon_json.py; do
  [ -f "$collection/$file" ] || fail "the package lacks the collection's $file"
done
find "$collection" -name __pycache__ | grep -q . && fail "the package holds Python byte code"
if command -v ansible >/dev/null; then
  export ANSIBLE_COLLECTIONS_PATH=$root/usr/share/ansible/collections ANSIBLE_HOME=$work/ansible
  ansible-doc voxalon.usb.voxalon_update 2>&1 | grep -q '^> VOXALON.USB.VOXALON_UPDATE' ||
    fail "ansible-doc does not render the installed collection's module"
  out=$(VOXALON_UNIT=virtual:unit VOXALON_TIME=fast ansible localhost -c local -o \
        -e ansible_python_interpreter=/usr/bin/python3 -m voxalon.usb.voxalon_update \
        -a "executable=$root/usr/bin/voxalon-update chdir=$work/run modules=vxuuseng.bin" 2>&1)
  grep -q '^localhost | CHANGED' <<<"$out" || { echo "$out"; fail "the installed module"; }
else
  echo "no ansible: the installed collection is not run (tools/deps.sh installs ansible-core)"
fi
cd - >/dev/null

# apt takes the file with its dependencies (a simulation: nothing is installed here).
if command -v apt-get >/dev/null; then
  apt-get install --simulate "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get cannot install it"; }
fi

command -v lintian >/dev/null || { echo "FAIL lintian is not installed (tools/deps.sh installs it)"; exit 1; }
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
cat "$work/lintian.log"
! grep -q '^[EW]:' "$work/lintian.log" || fail "lintian found errors or warnings"

[ $failures -eq 0 ] && echo "package test passed: $(basename "$deb")"
exit $((failures > 0))
