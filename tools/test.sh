#!/usr/bin/env bash
# Builds the whole project three times (plain, address+undefined sanitizers, thread sanitizer)
# with warnings as errors and runs the test suite on each build; then cross-builds the Windows
# program and uses it under Wine in a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)
configs=${VOXALON_TEST_CONFIGS:-"plain asan tsan windows"}
for config in $configs; do
  case $config in
    plain) sanitize= ;;
    asan) sanitize=address,undefined ;;
    tsan) sanitize=thread ;;
    windows)
      echo "=== windows build and test under Wine ==="
      [ -d build/plain ] || { echo "the windows test takes its tables from build/plain" >&2; exit 2; }
      VOXALON_NATIVE_BUILD=$PWD/build/plain bash tools/windows-test.sh
      continue ;;
    *) echo "unknown configuration $config" >&2; exit 2 ;;
  esac
  # One stage builds with CMake's default generator (Unix Makefiles), the others with Ninja, so
  # that both keep building the project.
  generator=(-G Ninja)
  [ "$config" = tsan ] && generator=()
  cache=build/$config/CMakeCache.txt
  if [ -f "$cache" ]; then
    made_with=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")
    wanted=${generator[1]:-Unix Makefiles}
    [ "$made_with" = "$wanted" ] || rm -rf "build/$config"
  fi
  echo "=== $config build (${generator[1]:-default generator}) ==="
  # Light optimisation and line tables keep the build quick and the reports readable; the
  # emulator's own targets ask for more optimisation themselves.
  env -u CMAKE_GENERATOR cmake -S . -B "build/$config" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DVOXALON_WERROR=ON -DVOXALON_SANITIZE="$sanitize" >/dev/null
  cmake --build "build/$config" -j"$jobs"
  echo "=== $config tests ==="
  (cd "build/$config" && ctest --output-on-failure --timeout 600 -j"$jobs")
done
