#!/usr/bin/env bash
# Builds the whole project three times (plain, address+undefined sanitizers, thread sanitizer)
# with warnings as errors, and runs the test suite on each build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)
configs=${VOXALON_TEST_CONFIGS:-"plain asan tsan"}
for config in $configs; do
  case $config in
    plain) sanitize= ;;
    asan) sanitize=address,undefined ;;
    tsan) sanitize=thread ;;
    *) echo "unknown configuration $config" >&2; exit 2 ;;
  esac
  echo "=== $config build ==="
  # Light optimisation and line tables keep the build quick and the reports readable; the
  # emulator's own targets ask for more optimisation themselves.
  cmake -S . -B "build/$config" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DVOXALON_WERROR=ON -DVOXALON_SANITIZE="$sanitize" >/dev/null
  cmake --build "build/$config" -j"$jobs"
  echo "=== $config tests ==="
  (cd "build/$config" && ctest --output-on-failure --timeout 600 -j"$jobs")
done
