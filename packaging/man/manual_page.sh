#!/usr/bin/env bash
# Makes a program's manual page from its --help with help2man, mends what help2man makes of
# the layout our help texts share, and compresses it as Debian has manual pages.
# Usage: manual_page.sh HELP2MAN PROGRAM VERSION SUMMARY OUTPUT.1.gz [INCLUDE]...
set -euo pipefail
help2man=$1
program=$2
version=$3
summary=$4
out=$5
shift 5
page=${out%.gz}
includes=()
for file in "$@"; do includes+=(--include "$file"); done

# The version is given, not asked for: --version's further lines (the commit, the tables'
# digests) are no part of a manual page, and help2man would paste them at its end.
"$help2man" --no-info --no-discard-stderr --version-string "$(basename "$program") $version" \
  --name "$summary" "${includes[@]}" --output "$page.new" "$program"

perl -0pi -e '
  # File names, module names and options are not split across lines, nor spread out to fill one.
  s/^(\.TH [^\n]*\n)/$1.nh\n.ad l\n/m;
  # An option alone on its line with its text below it is one tagged paragraph.
  s/^\.HP\n([^\n]*)\n\.IP\n/.TP\n$1\n/mg;
  # "Exit status:" is a section of its own, after the options.
  s/^\.SS "Exit status:"\n/.SH "EXIT STATUS"\n/m;
  s/^(\.SH ENVIRONMENT\n.*?)(^\.SH "EXIT STATUS"\n.*?)(?=^\.SH |\z)/$2$1/ms;
  # Each example of --help on a line of its own, as it is typed.
  if (/^\.SH EXAMPLES\n(.*?)(?=^\.SH |\z)/ms) {
    my $examples = $1;
    (my $mended = $examples) =~ s{^\.IP\n((?:[^.\n][^\n]*\n)+)}{".IP\n" . join(".br\n", split /^/m, $1)}mge;
    s/\Q$examples\E/$mended/;
  }
' "$page.new"
mv "$page.new" "$page"
gzip -9nf "$page"
