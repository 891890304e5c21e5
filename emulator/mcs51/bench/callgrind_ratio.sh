#!/bin/sh
# Host instructions per machine cycle of the core (mcs51-run) and of s51 -t 8052 on the same
# programs, counted by callgrind: figures that a busy machine does not change.
# usage: callgrind_ratio.sh MCS51-RUN S51 PROGRAM.ihx...
set -eu
[ $# -ge 3 ] || { echo "usage: callgrind_ratio.sh MCS51-RUN S51 PROGRAM.ihx..." >&2; exit 2; }
run=$1 s51=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# The Ir total callgrind reports for a command; its output goes to $work/out.
irOf() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$@" >"$work/out" 2>"$work/log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/log"
}
printf '%-28s %14s %14s %10s %10s %8s\n' program "core cycles" "s51 cycles" "core I/mc" "s51 I/mc" "s51/core"
for program in "$@"; do
  coreIr=$(irOf "$run" --stop-xdata 0xFFFF "$program")
  coreCycles=$(sed -n 's/^cycles: //p' "$work/out")
  printf 'file "%s"\nrun\nstate\nquit\n' "$program" >"$work/cmd"
  s51Ir=$(irOf "$s51" -t 8052 -I 'if=xram[0xffff]' -S in=/dev/null,out=/dev/null -C "$work/cmd" </dev/null)
  s51Clocks=$(sed -n 's/.*[^0-9]\([0-9][0-9]*\) clks).*/\1/p' "$work/out" | head -n 1)
  awk -v n="$(basename "$program")" -v ci="$coreIr" -v cc="$coreCycles" -v si="$s51Ir" -v sc="$s51Clocks" \
    'BEGIN { s = sc / 12; printf "%-28s %14d %14d %10.2f %10.1f %7.1fx\n", n, cc, s, ci / cc, si / s, (si / s) / (ci / cc) }'
done
