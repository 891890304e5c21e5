#!/usr/bin/env bash
# Builds the utility and runs its main job, "Update Eprom", on the virtual unit: the real
# EEPROM loader runs on the emulated controller and writes a small sample image into the
# unit's EEPROM, which is kept in build/run/unit between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/run -j"$(nproc)" --target voxalon-update
top=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A boot image that only gives the unit its identity: the product's, as it left the factory.
printf '\xB0\xD0\x16\x01\x20\x01\x00' > "$work/sample.iic"
cd "$work"
VOXALON_UNIT=${VOXALON_UNIT:-virtual:$top/build/run/unit} \
  "$top/build/run/app/voxalon-update" eprom SAMPLE.IIC
