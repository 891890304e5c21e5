#!/bin/bash
# Not a test: the wall time of an "Update Eprom" in real time on 8 kept virtual units at once
# (--all, a run each), against the same on one; the goal is at most 1.2 times.
# many_units_bench.sh VOXALON-UPDATE MAKE-BOOT-IMAGE [UNITS]
tool=$1
make_image=$2
units=${3:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export XDG_STATE_HOME=$work/state
"$make_image" boot.iic >/dev/null || exit 1
list=""
for n in $(seq "$units"); do list+="${list:+,}virtual:unit-$n"; done
# Every folder made first, in virtual time, so both timings start from kept units.
VOXALON_UNIT=$list VOXALON_TIME=fast "$tool" -q --all flash '{reset}' >/dev/null || exit 1
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || echo "run failed: $*" >&2
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
one=$(VOXALON_UNIT=$list seconds "$tool" --unit unit-1 eprom boot.iic)
all=$(VOXALON_UNIT=$list seconds "$tool" --all eprom boot.iic)
awk -v one="$one" -v all="$all" -v units="$units" 'BEGIN {
  printf "one unit: %.2f s, %d units at once: %.2f s, ratio %.3f (goal at most 1.2)\n",
         one, units, all, all / one
  exit !(all / one <= 1.2)
}'
