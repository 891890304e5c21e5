#!/usr/bin/env bash
# Builds the utility and runs its main job, "Update Eprom", on the virtual unit: the real
# EEPROM loader runs on the emulated controller and writes the unit's boot image into its
# EEPROM, which is kept in build/run/unit between runs. One line per stage; the build's own
# output goes to build/run/build.log, shown when a stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/run
log=$PWD/build/run/build.log
: >"$log"
stage() {  # stage TEXT COMMAND...
  printf '%s ... ' "$1"
  if "${@:2}" >>"$log" 2>&1; then
    echo done
  else
    echo FAILED
    echo "--- the end of $log:"
    tail -n 60 "$log"
    exit 1
  fi
}
stage "Installing missing packages" bash tools/deps.sh
stage "Configuring (build/run)" cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "Building" cmake --build build/run -j"$(nproc)" --target voxalon-update \
  voxalon-update-terminal make-boot-image make-boot-files
# The unit's own boot image, kept beside the unit: the main controller program, loaded from
# the EEPROM at power-on.
stage "Writing the boot image build/run/voxalon.iic" \
  build/run/firmware/boot_image/make-boot-image build/run/voxalon.iic
cd build/run
VOXALON_UNIT=${VOXALON_UNIT:-virtual:$PWD/unit} ./app/voxalon-update eprom voxalon.iic
