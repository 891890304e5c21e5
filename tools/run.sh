#!/usr/bin/env bash
# Builds the utility and runs its main job, "Update Eprom", on a small sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/run -j"$(nproc)" --target voxalon-update
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A boot image that only gives the unit its identity.
printf '\xB0\xD0\x16\x01\x20\x01\x00' > "$work/sample.iic"
cd "$work"
VOXALON_UNIT=${VOXALON_UNIT:-test} "$OLDPWD/build/run/app/voxalon-update" eprom SAMPLE.IIC
