#!/usr/bin/env bash
# Builds the utility and runs its main job, "Update Eprom", on the virtual unit: the real
# EEPROM loader runs on the emulated controller and writes the unit's boot image into its
# EEPROM, which is kept in build/run/unit between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/run -j"$(nproc)" --target voxalon-update voxalon-update-terminal make-boot-image
top=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unit's own boot image: the main controller program, loaded from the EEPROM at power-on.
build/run/firmware/boot_image/make-boot-image "$work/voxalon.iic"
cd "$work"
VOXALON_UNIT=${VOXALON_UNIT:-virtual:$top/build/run/unit} \
  "$top/build/run/app/voxalon-update" eprom VOXALON.IIC
