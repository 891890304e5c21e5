#!/usr/bin/env bash
# The installed manual pages as man shows them at 80 columns: one for each installed program,
# without a warning from man, with the sections a reader looks for, and with what --help lists
# (each example on a line of its own, each variable a term of its own) set out as --help does.
# Usage: manual_pages_test.sh BUILD_FOLDER
set -u
build=$1
command -v man >/dev/null || { echo "no man: cannot render the pages"; exit 77; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1 ||
  { cat "$prefix/install.log"; echo "FAIL cmake --install"; exit 1; }
programs=("$prefix"/bin/*)
[ -x "${programs[0]}" ] || { echo "FAIL nothing installed in bin"; exit 1; }

# The lines of --help below HEADING, up to the next line that is not indented.
block() { awk -v heading="$2" '$0 == heading { inside = 1; next } inside && !/^ / { exit } inside' <<<"$1"; }
# The lines of the rendered page in SECTION, up to the next section.
section() { awk -v name="$2" '$0 == name { inside = 1; next } inside && /^[A-Z]/ { exit } inside' <<<"$1"; }
trim() { sed 's/^ *//; s/ *$//'; }

for program in "${programs[@]}"; do
  name=$(basename "$program")
  page=$prefix/share/man/man1/$name.1.gz
  [ -f "$page" ] || { fail "$name: no manual page"; continue; }
  text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>"$prefix/warnings")
  [ -s "$prefix/warnings" ] && fail "$name: man warns: $(cat "$prefix/warnings")"
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
    grep -qx "$heading" <<<"$text" || fail "$name: no $heading section"
  done
  long=$(awk 'length > 80' <<<"$text")
  [ -z "$long" ] || fail "$name: lines wider than the page: $long"
  # --version's lines after the first (the commit, the tables' digests) belong to no page.
  grep -qE '^ *(commit [0-9a-f]+|preload tables)' <<<"$text" && fail "$name: --version's text is in the page"
  grep -qx "$name [0-9][^ ]*.*$(tr a-z A-Z <<<"$name")(1)" <<<"$text" ||
    fail "$name: the footer has no version: $(tail -1 <<<"$text")"

  help=$("$program" --help 2>&1)
  examples=$(section "$text" EXAMPLES | trim)
  while IFS= read -r example; do
    [ -n "$example" ] || continue
    grep -qxF -- "$example" <<<"$examples" || fail "$name: the example \"$example\" is not a line of its own in: $examples"
  done < <(block "$help" "Examples:" | trim)
  environment=$(section "$text" ENVIRONMENT)
  while read -r variable _; do
    grep -qE "^       $variable( {2,}|$)" <<<"$environment" ||
      fail "$name: $variable is not a term of its own in ENVIRONMENT: $environment"
  done < <(block "$help" "Environment:" | grep -E '^  [A-Z_]+ ')
  while read -r status _; do
    grep -qE "^       $status " <<<"$(section "$text" "EXIT STATUS")" || fail "$name: status $status is not in EXIT STATUS"
  done < <(block "$help" "Exit status:" | grep -E '^  [0-9]+ ')
done

# The faults a virtual unit takes, each with its keys, from the program that reads them.
if [ -x "$prefix/bin/voxalon-unit" ]; then
  faults=$(section "$(MANWIDTH=80 man -l "$prefix/share/man/man1/voxalon-unit.1.gz" 2>/dev/null)" FAULTS)
  listed=0
  while read -r fault keys; do
    listed=$((listed + 1))
    grep -qE "^       $fault( |$)" <<<"$faults" || fail "voxalon-unit: the fault $fault is not in FAULTS"
    for key in $(grep -oE '\[[a-z-]+' <<<"$keys" | tr -d '['); do
      grep -E "^       $fault( |$)" -A2 <<<"$faults" | grep -qE "\[$key VALUE\]" ||
        fail "voxalon-unit: the fault $fault's key $key is not in FAULTS"
    done
  done < <(block "$("$prefix/bin/voxalon-unit" fault --help)" "Faults (NAME [KEY VALUE]...):" | grep -E '^  [a-z]')
  [ $listed -gt 0 ] || fail "voxalon-unit fault --help lists no faults"
  for command in create show jumpers fault; do
    grep -qE "^       $command( |$)" <<<"$(section "$(MANWIDTH=80 man -l "$prefix/share/man/man1/voxalon-unit.1.gz" 2>/dev/null)" COMMANDS)" ||
      fail "voxalon-unit: the command $command is not in COMMANDS"
  done
fi

[ $failures -eq 0 ] && echo "manual pages read well: ${programs[*]##*/}"
exit $((failures > 0))
