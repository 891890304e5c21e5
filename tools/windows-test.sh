#!/usr/bin/env bash
# Builds the Windows program with MinGW-w64 and uses it under Wine in a virtual X display the
# way a person would: looks at the dialog, types names, presses Enter, Tab and Escape, reads
# the message boxes, and runs whole jobs on the virtual unit. Prints "N passed, N failed" and
# exits non-zero when anything failed.
#
#   bash tools/windows-test.sh
#
# VOXALON_NATIVE_BUILD: the native build whose preload tables the program carries and whose
# make-boot-image writes the image of the whole jobs (default build/, configured here when it
# does not exist). The cross build goes to build-win/, the Wine prefix and everything the test
# leaves behind (screenshots in build-win/wine-test/shots/) to build-win/wine-test/.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
nativeBuild=${VOXALON_NATIVE_BUILD:-$root/build}
crossBuild=$root/build-win
work=$crossBuild/wine-test
dialogCaption="Voxalon USB Firmware Update Utility"
messageCaption="Voxalon USB Firmware Download Utility"

passed=0
failed=0
Pass() { passed=$((passed + 1)); echo "PASS $1"; }
Fail() {
  failed=$((failed + 1))
  echo "FAIL $1"
  shift
  for line in "$@"; do echo "     $line"; done
  [ -n "${DISPLAY:-}" ] && import -window root "$work/fail-$failed.png" 2>/dev/null &&
    echo "     screen: $work/fail-$failed.png"
}
Check() {  # Check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then Pass "$1"; else Fail "$1" "expected: $2" "came:     $3"; fi
}
Die() { echo "windows-test: $*" >&2; echo "$passed passed, $((failed + 1)) failed"; exit 1; }

# --- Packages -------------------------------------------------------------------------------
packages="g++-mingw-w64-x86-64 wine wine64 fonts-wine xvfb xdotool x11-apps xauth imagemagick"
missing=""
for package in $packages; do
  dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    --no-install-recommends $missing >/dev/null || Die "could not install:$missing"
fi

# --- Builds ---------------------------------------------------------------------------------
# The preload tables come from the native build (SDCC and preload-gen run on this machine).
if [ ! -f "$nativeBuild/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$nativeBuild" -G Ninja -DVOXALON_WERROR=ON >/dev/null ||
    Die "the native build could not be configured"
fi
cmake --build "$nativeBuild" --target voxalon_tables make-boot-image >/dev/null ||
  Die "the native build could not make the preload tables and make-boot-image"
cmake -S "$root" -B "$crossBuild" -G Ninja -DVOXALON_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVOXALON_TABLES_DIR="$nativeBuild" >/dev/null || Die "the cross build could not be configured"
cmake --build "$crossBuild" >/dev/null || Die "the cross build failed"
program=$crossBuild/app/win32/voxalon-update.exe
probeProgram=$crossBuild/app/win32/dialog-probe.exe

imports=$(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ {print toupper($3)}' | sort | tr '\n' ' ')
Check "the program imports only KERNEL32, USER32, msvcrt, SetupAPI and WinUSB" \
  "KERNEL32.DLL MSVCRT.DLL SETUPAPI.DLL USER32.DLL WINUSB.DLL " "$imports"
Check "the program is 64-bit" "pei-x86-64" \
  "$(x86_64-w64-mingw32-objdump -f "$program" | awk '/file format/ {print $NF}')"

# --- The zip a Windows user unpacks and runs the program from ------------------------------
rm -rf "$crossBuild/package"
if (cd "$crossBuild" && cpack -G ZIP -B "$crossBuild/package" >"$crossBuild/cpack.log" 2>&1); then
  zip=$(ls "$crossBuild"/package/voxalon-update-*-windows-x86_64.zip | head -1)
  listing=$(cmake -E tar tf "$zip" 2>&1 | sed 's|^[^/]*/||' | sort | tr '\n' ' ')
  Check "the zip holds the program, its READMEs and the bare chip's INF" \
    "README-windows.md README.md voxalon-bare-chip.inf voxalon-update.exe " "$listing"
  # The INF binds WinUSB to the bare chip alone and gives it the interface the firmware gives.
  inf=$(cd "$crossBuild/package" && cmake -E tar xf "$zip" && cat */voxalon-bare-chip.inf | tr -d '\r')
  guid=$(sed -n 's/^#define VOXALON_INTERFACE_GUID_TEXT "\(.*\)"$/\1/p' "$root/contract/windows_usb.h")
  Check "the INF names the bare chip and our device interface" \
    "USB\\VID_0547&PID_2131|USB\\VID_0547&PID_2131|HKR,,DeviceInterfaceGUIDs,0x10000,\"$guid\"" \
    "$(echo "$inf" | sed -n 's/^%BareChipName% = BareChip_Install, \(.*\)$/\1/p; /^HKR,,DeviceInterfaceGUIDs/p' | tr '\n' '|' | sed 's/|$//')"
else
  Fail "cpack makes the Windows zip" "$(tail -5 "$crossBuild/cpack.log")"
fi

# --- Virtual display and Wine prefix --------------------------------------------------------
mkdir -p "$work"
rm -f "$work"/fail-*.png
xvfbPid=""
Cleanup() {
  [ -n "${WINEPREFIX:-}" ] && timeout 10 wineserver -k 2>/dev/null
  [ -n "$xvfbPid" ] && kill "$xvfbPid" 2>/dev/null && wait "$xvfbPid" 2>/dev/null
}
trap Cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfbPid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || Die "Xvfb did not start (see $work/xvfb.log)"
export DISPLAY=:$(head -1 "$work/display")
export WINEPREFIX=$work/prefix
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix (about 30 s, once)"
  timeout 120 wineboot -i >"$work/wineboot.log" 2>&1 || Die "wineboot failed (see $work/wineboot.log)"
fi
fonts=$WINEPREFIX/drive_c/windows/Fonts
mkdir -p "$fonts"
cp -n /usr/share/wine/fonts/*.fon /usr/share/wine/fonts/*.ttf "$fonts/" 2>/dev/null
# Relay tracing of the message boxes only: each call's owner, text, caption and type.
timeout 30 wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
  /d 'user32.MessageBoxA;setupapi.SetupDiEnumDeviceInterfaces' /f >/dev/null 2>&1 ||
  Die "could not set the relay filter"
timeout 10 wineserver -p 60

# --- Helpers for one run of the program -----------------------------------------------------
runDir=$work/run
rm -rf "$runDir"
mkdir -p "$runDir"
# An image the dialog's check takes (the bare chip's identity), so the press reaches the device.
printf '\xB0\x47\x05\x31\x21\x00\x00' >"$runDir/x.iic"

runs=0
programToRun=$program
StartProgram() {  # [NAME=VALUE...]: the program in the run folder with those settings, its
                  # stderr traced, its status to program.rc
  runs=$((runs + 1))
  log=$work/program-$runs.err
  rm -f "$work/program.rc"
  (cd "$runDir" && env "$@" WINEDEBUG=+msgbox,+dialog,+relay wine "$programToRun" \
    >"$work/program-$runs.out" 2>"$log"; echo $? >"$work/program.rc") &
  programPid=$!
}
Probe() {  # Probe CAPTION: the window's lines, or "no visible window ..." after 5 s
  timeout 20 wine "$probeProgram" --wait 5000 "$1" 2>/dev/null | tr -d '\r'
}
Field() {  # Field LINES ID NAME: the value of NAME= on the line of control ID
  echo "$1" | awk -v id="id=$2" -v name="$3=" '
    $1 == "control" && $3 == id { for (i = 1; i <= NF; i++) if (index($i, name) == 1) {
      print substr($i, length(name) + 1); exit } }'
}
FocusedId() {
  echo "$1" | awk '$1 == "control" && / focus=1 / { sub("id=", "", $3); print $3 }'
}
Keys() {  # Keys CAPTION KEY...: focuses the window with CAPTION and presses the keys
  local caption=$1 window
  shift
  window=$(timeout 5 xdotool search --sync --onlyvisible --name "^$caption\$" | head -1)
  [ -n "$window" ] || { echo "no X window \"$caption\""; return 1; }
  timeout 10 xdotool windowfocus --sync "$window" && timeout 10 xdotool key --delay 30 "$@"
}
Type() {  # Type CAPTION TEXT
  local window
  window=$(timeout 5 xdotool search --sync --onlyvisible --name "^$1\$" | head -1)
  [ -n "$window" ] || { echo "no X window \"$1\""; return 1; }
  timeout 10 xdotool windowfocus --sync "$window" && timeout 20 xdotool type --delay 30 "$2"
}
Click() {  # Click LINES ID: a left click in the middle of control ID as the probe placed it
  local rect
  rect=$(Field "$1" "$2" rect)
  [ -n "$rect" ] || { echo "no control $2"; return 1; }
  echo "$rect" | tr ',' ' ' | {
    read -r x y w h
    timeout 10 xdotool mousemove --sync $((x + w / 2)) $((y + h / 2)) click 1
  }
}
ProgramStatus() {  # the exit status once the program has ended, or "running" after 15 s
  for _ in $(seq 150); do
    [ -s "$work/program.rc" ] && { cat "$work/program.rc"; return; }
    sleep 0.1
  done
  echo running
}
MessageTexts() { sed -n 's/.*trace:msgbox:MSGBOX_OnInit L"\(.*\)"\r\{0,1\}$/\1/p' "$log"; }
MessageCalls() { grep -a 'Call user32\.MessageBoxA' "$log" | tr -d '\r'; }
StillOpen() {  # StillOpen STEP: true while the program runs; a program that ended early fails STEP
  [ -s "$work/program.rc" ] || return 0
  Fail "$1: the dialog is still open" "the program had ended with status $(cat "$work/program.rc")"
  return 1
}
StopProgram() {  # ends a run that a failed check left open
  [ -s "$work/program.rc" ] && return
  Keys "$dialogCaption" Escape >/dev/null 2>&1
  [ "$(ProgramStatus)" = running ] && timeout 10 wineserver -k 2>/dev/null
  wait "$programPid" 2>/dev/null
}

# --- The dialog as it opens -----------------------------------------------------------------
StartProgram
lines=$(Probe "$dialogCaption")
if ! echo "$lines" | grep -q '^window '; then
  Fail "the dialog appears" "$lines" "$(tail -5 "$log")"
  Die "no dialog: nothing more to check"
fi
Pass "the dialog appears with its caption"
dialogHandle=$(echo "$lines" | awk '$1 == "window" { sub("handle=", "", $5); print $5 }')
Check "the controls in order: class, id, text" \
  'Button 201 "Update Eprom"|Button 202 "Update Flash"|Button 1 "DownLoad"|Button 2 "Cancel"|Edit 200 ""|Static -1 "File to download:"|' \
  "$(echo "$lines" | awk '$1 == "control" { sub("class=", "", $2); sub("id=", "", $3);
     t = $0; sub(/.* text=/, "", t); printf "%s %s %s|", $2, $3, t }')"
Check "\"Update Eprom\" is checked, \"Update Flash\" is not" "1 0" \
  "$(Field "$lines" 201 checked) $(Field "$lines" 202 checked)"
Check "the field has the focus" 200 "$(FocusedId "$lines")"
Check "the dialog opens at the top-left corner" "0,0" \
  "$(echo "$lines" | awk '$1 == "window" { split(substr($7, 6), r, ","); print r[1] "," r[2] }')"
Check "the dialog's font is the real 8-point MS Sans Serif (6 x 13 pixel base units)" \
  "units = 6,13" "$(sed -n 's/.*trace:dialog:DIALOG_CreateIndirect \(units = [0-9]*,[0-9]*\).*/\1/p' "$log" | head -1)"
template=$(sed -n 's/.*trace:dialog:DIALOG_\(ParseTemplate32\|GetControl32\) *//p' "$log" | tr -d '\r')
Check "the template's window style word, font and size" \
  "DIALOG 0, 0, 286, 102, 0|STYLE 0x80c800c0|EXSTYLE 0x00000000|FONT 8, L\"MS Sans Serif\", 0, FALSE|" \
  "$(echo "$template" | grep -E '^(DIALOG|STYLE|EXSTYLE|FONT)' | tr '\n' '|')"
Check "the template's controls: rectangles and style words, no extended styles" \
  "201, 80, 29, 65, 12, 50000009, 00000000|202, 80, 48, 65, 12, 50000009, 00000000|1, 62, 70, 50, 14, 50010001, 00000000|2, 174, 70, 50, 14, 50010000, 00000000|200, 122, 7, 135, 13, 50810080, 00000000|65535, 17, 7, 97, 13, 50020202, 00000000|" \
  "$(echo "$template" | grep '^L"' | sed 's/^L"[A-Z]*" L".*" \([0-9]\)/\1/; s/, [0-9a-f]\{8\}$//' | tr '\n' '|')"

# Tab goes round the tab stops: "DownLoad", "Cancel", the field, and the checked radio button,
# which the button control itself makes a tab stop when it is checked.
TabCycle() {
  focusOrder=""
  for _ in 1 2 3 4; do
    Keys "$dialogCaption" Tab >/dev/null
    focusOrder="$focusOrder$(FocusedId "$(Probe "$dialogCaption")") "
  done
  Check "Tab moves the focus to Update Eprom, DownLoad, Cancel, then back to the field" \
    "201 1 2 200 " "$focusOrder"
}
StillOpen "TabCycle" && TabCycle

# The two radio buttons are one group: clicking one unchecks the other.
RadioGroup() {
  lines=$(Probe "$dialogCaption")
  Click "$lines" 202 >/dev/null
  after=$(Probe "$dialogCaption")
  Check "clicking Update Flash checks it and unchecks Update Eprom" "0 1" \
    "$(Field "$after" 201 checked) $(Field "$after" 202 checked)"
  Click "$lines" 201 >/dev/null
  after=$(Probe "$dialogCaption")
  Check "clicking Update Eprom checks it and unchecks Update Flash" "1 0" \
    "$(Field "$after" 201 checked) $(Field "$after" 202 checked)"
  Click "$lines" 200 >/dev/null
  Check "clicking the field gives it the focus back" 200 "$(FocusedId "$(Probe "$dialogCaption")")"
}
StillOpen "RadioGroup" && RadioGroup

# --- A missing file: the message names it lower-cased, and the dialog stays ------------------
MissingFile() {
  Type "$dialogCaption" "Missing.IIC" >/dev/null
  Keys "$dialogCaption" Return >/dev/null
  box=$(Probe "$messageCaption")
  Check "Enter on a missing file shows its message box" \
    '"The file missing.iic could not be found."' \
    "$(echo "$box" | awk '$1 == "control" && $2 == "class=Static" && !/text=""$/ { sub(/.* text=/, ""); print }')"
  Check "the message box has one OK button" '"OK"' \
    "$(echo "$box" | awk '$1 == "control" && $2 == "class=Button" { sub(/.* text=/, ""); print }' | tr '\n' ' ' | sed 's/ $//')"
  Check "the message box is owned by the dialog, with the download caption and type 0" \
    "$dialogHandle|$messageCaption|00000000" \
    "$(MessageCalls | tail -1 | sed -n 's/.*MessageBoxA(\([0-9a-f]*\),[0-9a-f]* ".*",[0-9a-f]* "\(.*\)",\([0-9a-f]*\)) ret=.*/\1|\2|\3/p')"
  Keys "$messageCaption" Return >/dev/null
  lines=$(Probe "$dialogCaption")
  Check "after OK the dialog is still open, and still in Update Eprom mode" "1" "$(Field "$lines" 201 checked)"
}
StillOpen "MissingFile" && MissingFile

# --- An EEPROM image with no driver: the driver error, and the run ends with status 0 --------
DriverError() {
  Keys "$dialogCaption" End shift+Home BackSpace >/dev/null
  Type "$dialogCaption" "X.iic" >/dev/null
  Keys "$dialogCaption" Return >/dev/null
  box=$(Probe "$messageCaption")
  Check "an existing x.iic reaches the device and finds no driver" \
    '"***Error: Voxalon USB driver cannot be found."' \
    "$(echo "$box" | awk '$1 == "control" && $2 == "class=Static" && !/text=""$/ { sub(/.* text=/, ""); print }')"
  Keys "$messageCaption" Return >/dev/null
  Check "after the driver error the program ends with status 0" 0 "$(ProgramStatus)"
  # Wine's own SetupAPI lists no device with our interface: nothing in Wine registers one.
  Check "under Wine's own SetupAPI the program looks for our interface and finds none" \
    "Ret  setupapi.SetupDiEnumDeviceInterfaces() retval=00000000" \
    "$(grep -a -o 'Ret  setupapi.SetupDiEnumDeviceInterfaces() retval=[0-9a-f]*' "$log" | sort -u | tr '\n' '|' | sed 's/|$//')"
  Check "the program showed exactly these two messages" \
    "The file missing.iic could not be found.|***Error: Voxalon USB driver cannot be found.|" \
    "$(MessageTexts | tr '\n' '|')"
}
StillOpen "DriverError" && DriverError

StopProgram

# --- Escape ends the program at once with status 0 -------------------------------------------
StartProgram
lines=$(Probe "$dialogCaption")
Check "a second start opens the dialog with the field focused" 200 "$(FocusedId "$lines")"
Keys "$dialogCaption" Escape >/dev/null
Check "Escape ends the program with status 0" 0 "$(ProgramStatus)"
Check "Escape shows no message" "" "$(MessageTexts)"
StopProgram

# --- Whole jobs on the virtual unit -----------------------------------------------------------
# The program with VOXALON_UNIT=virtual:unit keeps the unit's state in the run folder's "unit",
# as the other front ends do; VOXALON_TIME=fast runs every wait in virtual time. Screenshots of
# the dialog and of each message box are kept in $work/shots.
shots=$work/shots
rm -rf "$shots" "$runDir/unit"
mkdir -p "$shots"
Shot() { import -window root "$shots/$1.png" 2>/dev/null || Fail "screenshot $1"; }
BoxText() {  # BoxText LINES: the text of a message box as the probe read it
  echo "$1" | awk '$1 == "control" && $2 == "class=Static" && !/text=""$/ { sub(/.* text=/, ""); print }'
}
AnswerBox() {  # AnswerBox NAME EXPECTED-TEXT [BUTTON-ID]: checks the box, keeps its picture, presses the button
  local box
  box=$(Probe "$messageCaption")
  Check "$1" "\"$2\"" "$(BoxText "$box")"
  Shot "$1"
  if [ -n "${3:-}" ]; then Click "$box" "$3" >/dev/null; else Keys "$messageCaption" Return >/dev/null; fi
}
success='Firmware downloaded successfully.\nMake sure to turn your Voxalon USB off and then back on before restarting this utility.'
announced='Virtual unit attached (kept in unit): no hardware is used.'

"$nativeBuild/firmware/boot_image/make-boot-image" "$runDir/voxalon.iic" >/dev/null ||
  Fail "make-boot-image writes the unit's boot image"
EepromJob() {
  StartProgram VOXALON_UNIT=virtual:unit VOXALON_TIME=fast
  AnswerBox "virtual-unit-announced" "$announced"
  lines=$(Probe "$dialogCaption")
  echo "$lines" | grep -q '^window ' || { Fail "the dialog appears on the virtual unit" "$lines"; return; }
  Shot "dialog"
  Type "$dialogCaption" "VOXALON.IIC" >/dev/null
  Keys "$dialogCaption" Return >/dev/null
  AnswerBox "eeprom-update-succeeded" "$success"
  Check "after the EEPROM update the program ends with status 0" 0 "$(ProgramStatus)"
  if cmp -s -n "$(stat -c %s "$runDir/voxalon.iic")" "$runDir/voxalon.iic" "$runDir/unit/eeprom.bin"; then
    Pass "the unit's state folder holds the image in its EEPROM"
  else
    Fail "the unit's state folder holds the image in its EEPROM" "$(ls -l "$runDir/unit" 2>&1)"
  fi
}
EepromJob
StopProgram

head -c 3000 /dev/urandom >"$runDir/vxuuseng.bin"
ModuleJob() {
  StartProgram VOXALON_UNIT=virtual:unit VOXALON_TIME=fast
  AnswerBox "virtual-unit-announced-again" "$announced"
  lines=$(Probe "$dialogCaption")
  Click "$lines" 202 >/dev/null
  Click "$lines" 200 >/dev/null
  Type "$dialogCaption" "vxuuseng.bin" >/dev/null
  Shot "dialog-update-flash"
  Keys "$dialogCaption" Return >/dev/null
  AnswerBox "module-downloaded" "File downloaded successfully."
  AnswerBox "another-module-question" "Would you like to download another language module?" 7
  AnswerBox "module-download-closing" \
    "Please be sure to turn your Voxalon unit off and then back on for normal operation."
  Check "after the module download the program ends with status 0" 0 "$(ProgramStatus)"
  Check "the question is a Yes/No box with the information icon" "00000044" \
    "$(MessageCalls | sed -n 's/.*MessageBoxA([0-9a-f]*,[0-9a-f]* "Would.*",[0-9a-f]* ".*",\([0-9a-f]*\)) ret=.*/\1/p')"
  if cmp -s "$runDir/vxuuseng.bin" "$runDir/unit/flash/module-1.bin"; then
    Pass "the unit's state folder holds the module in the synthesizer's flash"
  else
    Fail "the unit's state folder holds the module in the synthesizer's flash" "$(ls -lR "$runDir/unit" 2>&1)"
  fi
}
ModuleJob
StopProgram

# In real time an EEPROM update takes seconds: the dialog's thread is inside the job, so the
# window is neither redrawn nor answers until the job's message box. The unit's EEPROM is
# erased, so that the image is written: one the EEPROM holds already is not written again.
LongJob() {
  rm -rf "$runDir/unit-real"
  mkdir -p "$runDir/unit-real"
  head -c 16384 /dev/zero | tr '\0' '\377' >"$runDir/unit-real/eeprom.bin"
  StartProgram VOXALON_UNIT=virtual:unit-real
  AnswerBox "virtual-unit-announced-for-real-time" \
    "Virtual unit attached (kept in unit-real): no hardware is used."
  lines=$(Probe "$dialogCaption")
  Type "$dialogCaption" "VOXALON.IIC" >/dev/null
  Keys "$dialogCaption" Return >/dev/null
  sleep 1
  Shot "during-long-job"
  local started=$SECONDS box=""
  for _ in $(seq 10); do
    box=$(Probe "$messageCaption")
    echo "$box" | grep -q '^window ' && break
  done
  echo "     the real-time EEPROM update took about $((SECONDS - started + 1)) s"
  Check "the real-time EEPROM update ends with its message" "\"$success\"" "$(BoxText "$box")"
  Keys "$messageCaption" Return >/dev/null
  Check "after the real-time EEPROM update the program ends with status 0" 0 "$(ProgramStatus)"
}
LongJob
StopProgram

# Keys typed during a job are not the next box's: an Escape and an Enter typed while a module
# goes out in real time must neither close "File downloaded successfully." nor answer the
# question after it. The unit of the real-time EEPROM update above holds the product's image.
head -c 40000 /dev/urandom >"$runDir/vxuukeng.bin"
TypedDuringJob() {
  StartProgram VOXALON_UNIT=virtual:unit-real
  AnswerBox "virtual-unit-announced-for-typing" \
    "Virtual unit attached (kept in unit-real): no hardware is used."
  lines=$(Probe "$dialogCaption")
  Click "$lines" 202 >/dev/null
  Click "$lines" 200 >/dev/null
  Type "$dialogCaption" "vxuukeng.bin" >/dev/null
  Keys "$dialogCaption" Return >/dev/null
  sleep 0.5
  Keys "$dialogCaption" Escape Return >/dev/null
  local box=""
  for _ in $(seq 10); do
    box=$(Probe "$messageCaption")
    echo "$box" | grep -q '^window ' && break
  done
  # The box has had time to take whatever input was still queued.
  sleep 1
  Check "the keys typed during the job leave its success box showing" \
    '"File downloaded successfully."' "$(BoxText "$(Probe "$messageCaption")")"
  Keys "$messageCaption" Return >/dev/null
  AnswerBox "question-after-typing" "Would you like to download another language module?" 7
  # In real time the closing resets take seconds more.
  for _ in $(seq 10); do
    box=$(Probe "$messageCaption")
    echo "$box" | grep -q '^window ' && break
  done
  Check "the closing box follows the typed-over download" \
    '"Please be sure to turn your Voxalon unit off and then back on for normal operation."' \
    "$(BoxText "$(Probe "$messageCaption")")"
  Keys "$messageCaption" Return >/dev/null
  Check "after the typed-over download the program ends with status 0" 0 "$(ProgramStatus)"
  Check "the typed-over download showed each of its boxes once, the question answered No" \
    "File downloaded successfully.|Would you like to download another language module?|Please be sure to turn your Voxalon unit off and then back on for normal operation.|" \
    "$(MessageTexts | grep -v '^Virtual unit attached' | tr '\n' '|')"
  if cmp -s "$runDir/vxuukeng.bin" "$runDir/unit-real/flash/module-2.bin"; then
    Pass "the typed-over download reached the synthesizer's flash"
  else
    Fail "the typed-over download reached the synthesizer's flash" "$(ls -lR "$runDir/unit-real" 2>&1)"
  fi
}
TypedDuringJob
StopProgram

# A unit the program does not know: it says so and ends before the dialog, with status 2.
UnknownUnit() {
  StartProgram VOXALON_UNIT=bogus
  AnswerBox "unknown-unit-refused" 'unknown unit \"bogus\": use \"virtual\" or \"virtual:FOLDER\"'
  Check "after an unknown unit the program ends with status 2" 2 "$(ProgramStatus)"
}
UnknownUnit
StopProgram

# --- Whole jobs through WinUSB ----------------------------------------------------------------
# Wine's own winusb.dll carries nothing (every export an unimplemented stub), so a copy of the
# program runs beside our stand-ins for winusb.dll and setupapi.dll (platform/win32/tests/stand_in),
# loaded before Wine's own for this program alone. They serve the virtual unit kept in the run
# folder's "unit-usb", in real time, as WinUSB serves a unit on the bus, and note each call in
# stand-in.log. No kernel driver's device name exists here: every job goes through SetupAPI
# and WinUSB.
winusbBin=$work/winusb-bin
rm -rf "$winusbBin" "$runDir/unit-usb"
mkdir -p "$winusbBin" "$runDir/unit-usb"
cp "$program" "$crossBuild/stand-in/winusb.dll" "$crossBuild/stand-in/setupapi.dll" "$winusbBin/"
identity=$crossBuild/contract/include/contract/identity.h
productId=$(printf 'vid_%04x&pid_%04x' \
  "$(sed -n 's/^#define VOXALON_VENDOR_ID \(.*\)$/\1/p' "$identity")" \
  "$(sed -n 's/^#define VOXALON_PRODUCT_ID \(.*\)$/\1/p' "$identity")")
# An erased EEPROM: the chip comes up bare, with its own identity.
: >"$runDir/unit-usb/eeprom.bin"
standInLog=$runDir/stand-in.log
StartWinUsb() {
  rm -f "$standInLog"
  programToRun=$winusbBin/voxalon-update.exe
  StartProgram "WINEDLLOVERRIDES=mscoree,mshtml=;winusb,setupapi=n,b" \
    VOXALON_STAND_IN_UNIT=unit-usb VOXALON_STAND_IN_LOG=stand-in.log
  programToRun=$program
}
WaitAnswer() {  # WaitAnswer NAME EXPECTED-TEXT SECONDS [BUTTON-ID]: AnswerBox for a box that
                # comes after a real-time job
  local box="" end=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$end" ]; do
    box=$(Probe "$messageCaption")
    echo "$box" | grep -q '^window ' && break
  done
  Check "$1" "\"$2\"" "$(BoxText "$box")"
  Shot "$1"
  if [ -n "${4:-}" ]; then Click "$box" "$4" >/dev/null; else Keys "$messageCaption" Return >/dev/null; fi
}
Opens() { grep -a -E '^WinUsb_(Initialize|Free)' "$standInLog" | tr '\n' '|'; }
# The EEPROM writes (0xA9 to the unit) as "value length" pairs: the image in chunks of 4096
# bytes from offset 0, its first byte held erased until the last write puts it in place.
Writes() {
  sed -n 's/^WinUsb_ControlTransfer 40 a9 \([0-9a-f]*\) 0000 \([0-9]*\): ok [0-9]*$/\1 \2/p' \
    "$standInLog" | tr '\n' '|'
}
imageSize=$(stat -c %s "$runDir/voxalon.iic")
imageWrites=""
for ((offset = 0; offset < imageSize; offset += 4096)); do
  length=$((imageSize - offset < 4096 ? imageSize - offset : 4096))
  imageWrites="$imageWrites$(printf '%04x' $((offset & 0xFFFF))) $length|"
done
imageWrites="${imageWrites}0000 1|"
WinUsbEeprom() {  # WinUsbEeprom NAME EXPECTED-OPENS [IMAGE]
  local image=${3:-voxalon.iic}
  StartWinUsb
  lines=$(Probe "$dialogCaption")
  echo "$lines" | grep -q '^window ' || { Fail "$1: the dialog appears" "$lines"; return; }
  Type "$dialogCaption" "$(echo "$image" | tr a-z A-Z)" >/dev/null
  Keys "$dialogCaption" Return >/dev/null
  WaitAnswer "$1: the EEPROM update succeeds" "$success" 90
  Check "$1: the program ends with status 0" 0 "$(ProgramStatus)"
  Check "$1: the unit was opened through WinUSB under the identity its device path names" \
    "$2" "$(Opens)"
  Check "$1: the image went out as 0xA9 control transfers of 4096 bytes, then its first byte" \
    "$imageWrites" "$(Writes)"
  Check "$1: the vendor requests are bounded as the other drivers bound them" \
    "WinUsb_SetPipePolicy 0x00 PIPE_TRANSFER_TIMEOUT 60000" \
    "$(grep -a '^WinUsb_SetPipePolicy' "$standInLog" | sort -u | tr '\n' '|' | sed 's/|$//')"
  if cmp -s -n "$(stat -c %s "$runDir/$image")" "$runDir/$image" "$runDir/unit-usb/eeprom.bin"; then
    Pass "$1: the unit's EEPROM holds the image"
  else
    Fail "$1: the unit's EEPROM holds the image" "$(ls -l "$runDir/unit-usb" 2>&1)"
  fi
}
# The product driver's path is tried first and finds the bare chip, which it does not take; the
# generic driver's path takes it.
WinUsbEeprom "bare chip through WinUSB" \
  "WinUsb_Initialize vid_0547&pid_2131|WinUsb_Free|WinUsb_Initialize vid_0547&pid_2131|WinUsb_Free|"
StopProgram
# Switched on again, the unit boots the image just written: the product's identity. Another
# release of the image, since one the EEPROM holds already is not written again.
cp "$runDir/voxalon.iic" "$runDir/release2.iic"
printf '\x02' | dd of="$runDir/release2.iic" bs=1 seek=5 conv=notrunc 2>/dev/null
WinUsbEeprom "product through WinUSB" "WinUsb_Initialize $productId|WinUsb_Free|" release2.iic
StopProgram

head -c 3000 /dev/urandom >"$runDir/vxucspan.bin"
WinUsbModule() {
  StartWinUsb
  lines=$(Probe "$dialogCaption")
  Click "$lines" 202 >/dev/null
  Click "$lines" 200 >/dev/null
  Type "$dialogCaption" "vxucspan.bin" >/dev/null
  Keys "$dialogCaption" Return >/dev/null
  WaitAnswer "module through WinUSB: downloaded" "File downloaded successfully." 90
  WaitAnswer "module through WinUSB: the question" \
    "Would you like to download another language module?" 10 7
  WaitAnswer "module through WinUSB: the closing message" \
    "Please be sure to turn your Voxalon unit off and then back on for normal operation." 30
  Check "module through WinUSB: the program ends with status 0" 0 "$(ProgramStatus)"
  Check "module through WinUSB: the question is a Yes/No box with the information icon" "00000044" \
    "$(MessageCalls | sed -n 's/.*MessageBoxA([0-9a-f]*,[0-9a-f]* "Would.*",[0-9a-f]* ".*",\([0-9a-f]*\)) ret=.*/\1/p')"
  Check "module through WinUSB: the product's unit, opened once" \
    "WinUsb_Initialize $productId|WinUsb_Free|" "$(Opens)"
  # DataPipe, CommandPipe, PollPipe and ReplyPipe are the interface's first four endpoints.
  Check "module through WinUSB: the pipes used are the endpoints in the interface's order" \
    "WinUsb_ReadPipe 0x86|WinUsb_WritePipe 0x02|WinUsb_WritePipe 0x04|WinUsb_WritePipe 0x06|" \
    "$(sed -n 's/^\(WinUsb_[A-Za-z]*Pipe 0x[0-9a-f]*\) .*/\1/p' "$standInLog" | sort -u | tr '\n' '|')"
  Check "module through WinUSB: each pipe bounded as the other drivers bound it, none left unbounded" \
    "WinUsb_SetPipePolicy 0x00 PIPE_TRANSFER_TIMEOUT 5000|WinUsb_SetPipePolicy 0x00 PIPE_TRANSFER_TIMEOUT 60000|WinUsb_SetPipePolicy 0x02 PIPE_TRANSFER_TIMEOUT 5000|WinUsb_SetPipePolicy 0x04 PIPE_TRANSFER_TIMEOUT 5000|WinUsb_SetPipePolicy 0x06 PIPE_TRANSFER_TIMEOUT 5000|WinUsb_SetPipePolicy 0x86 PIPE_TRANSFER_TIMEOUT 5000|" \
    "$(grep -a -E '^(WinUsb_SetPipePolicy|unbounded)' "$standInLog" | sort -u | tr '\n' '|')"
  if cmp -s "$runDir/vxucspan.bin" "$runDir/unit-usb/flash/module-3.bin"; then
    Pass "module through WinUSB: the module is in the synthesizer's flash"
  else
    Fail "module through WinUSB: the module is in the synthesizer's flash" "$(ls -lR "$runDir/unit-usb" 2>&1)"
  fi
}
WinUsbModule
StopProgram

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
