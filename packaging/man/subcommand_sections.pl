#!/usr/bin/env perl
# Writes help2man include sections for a program whose commands each have their own --help
# (voxalon-unit): a COMMANDS section, from each command's usage, summary, arguments and options,
# and a FAULTS section from the fault command's list, so that the page follows the program.
# Usage: subcommand_sections.pl PROGRAM OUTPUT
use strict;
use warnings;

my ($program, $output) = @ARGV;
die "usage: $0 PROGRAM OUTPUT\n" unless defined $output;
my $name = $program =~ s{.*/}{}r;

sub help {
  my @words = @_;
  open(my $pipe, '-|', $program, @words, '--help') or die "cannot run $program: $!\n";
  local $/;
  my $text = <$pipe>;
  close($pipe) or die "$program @words --help failed\n";
  return $text;
}

sub roff {
  my ($text) = @_;
  $text =~ s/\\/\\e/g;
  $text =~ s/-/\\-/g;
  $text =~ s/^([.'])/\\&$1/mg;
  return $text;
}

# The block of lines below HEADING: up to the next blank line.
sub block {
  my ($text, $heading) = @_;
  return $text =~ /^\Q$heading\E\n((?:[ \t]+\S[^\n]*\n)*)/m ? $1 : '';
}

# "  term    text" lines, a term's text continued on the lines below it.
sub entries {
  my ($block) = @_;
  my @entries;
  for my $line (split /\n/, $block) {
    if ($line =~ /^  (\S.*?)(?:\s{2,}(\S.*))?$/) {
      push @entries, [$1, $2 // ''];
    } elsif (@entries && $line =~ /^\s+(\S.*)$/) {
      $entries[-1][1] .= ($entries[-1][1] eq '' ? '' : ' ') . $1;
    }
  }
  return @entries;
}

open(my $out, '>', "$output.new") or die "cannot write $output.new: $!\n";
select $out;
my $top = help();
my @commands = map { $_->[0] } entries(block($top, 'Subcommands:'));
die "no commands in $name --help\n" unless @commands;

# The program's own options, without the list of commands the next section describes.
print "[=OPTIONS]\n";
for my $option (entries(block($top, 'Options:'))) {
  print ".TP\n\\fB", roff($option->[0] =~ s/,(?=\S)/, /gr) =~ s/, /\\fR, \\fB/gr, "\\fR\n",
        roff($option->[1]), "\n";
}

print "\n[COMMANDS]\n";
for my $command (@commands) {
  my $text = help($command);
  my ($summary) = $text =~ /\A([^\n]+)\n/;
  my ($usage) = $text =~ /^Usage: \S+ (.*)$/m;
  # The arguments by their names, as the summary and the faults name them.
  $usage =~ s/\[OPTIONS\] ?//;
  $usage =~ s/(\w+)/\U$1/g;
  $usage =~ s/^(\S+)/\L$1/;
  my @arguments = entries(block($text, 'Positionals:'));
  my @options = grep { $_->[0] !~ /--help/ } entries(block($text, 'Options:'));
  print ".TP\n\\fB", roff($command), "\\fR", (@options ? ' [\fIOPTION\fR]...' : ''),
        ' \fI', roff($usage =~ s/^\S+ ?//r), "\\fR\n", roff($summary), ".\n";
  for my $argument (@arguments) {
    my ($word, $kind) = $argument->[0] =~ /^(\S+)\s*(.*)$/;
    # A choice from a set is the argument's own text.
    next unless $kind =~ /:\{/ || $argument->[1] =~ /\S/ && $word ne 'folder';
    print ".br\n\\fI", roff(uc $word), "\\fR: ", roff($argument->[1]), "\n";
  }
  if (@options) {
    print ".RS\n";
    print ".TP\n\\fB", roff($_->[0]), "\\fR\n", roff($_->[1]), "\n" for @options;
    print ".RE\n";
  }
}

my $faults = block(help('fault'), 'Faults (NAME [KEY VALUE]...):');
die "no faults in $name fault --help\n" unless $faults;
print "\n[FAULTS]\n",
      "Each line of the folder's faults.txt is one fault, NAME [KEY VALUE]...; the unit reads ",
      "them at power-on, and \\fB", roff($name), " fault\\fR sets and clears them:\n";
for my $entry (entries($faults)) {
  my ($fault, $rest) = $entry->[0] =~ /^(\S+)\s*(.*)$/;
  # Keys in bold, the values to give in italics, as a synopsis has them.
  my $keys = join ' ', map {
    my ($open, $word, $close) = /^(\[?)(.*?)(\]?)$/;
    $open . ($word =~ /^[A-Z]+$/ ? "\\fI$word\\fR" : "\\fB" . roff($word) . "\\fR") . $close
  } split ' ', $rest;
  # A key stays on the line of its value.
  $keys =~ s/(\[\\fB\S+\\fR) (\\fI)/$1\\ $2/g;
  print ".TP\n\\fB", roff($fault), "\\fR", ($keys ne '' ? " $keys" : ''), "\n", roff($entry->[1]), "\n";
}
close($out) or die "cannot write $output.new: $!\n";
rename("$output.new", $output) or die "cannot rename $output.new: $!\n";
