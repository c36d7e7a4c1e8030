#!/usr/bin/perl
# Writes LINES lines of MIN to MAX bytes, the same every time. Their ends mix
# CR, LF and CR LF, or are all CR LF or all LF when the fourth argument is
# "crlf" or "lf".
use strict;
use warnings;

my ($lines, $min, $max, $ending) = @ARGV;
srand(20261222);
my @letters = ('a' .. 'z', 'A' .. 'Z', '0' .. '9', ' ', ' ', ' ', ',', '.', "\t");
my $pool = join '', map { $letters[int rand @letters] } 1 .. 2 * $max;
my %only = (crlf => "\r\n", lf => "\n");
my @ends = defined $ending && exists $only{$ending} ? ($only{$ending}) : ("\r", "\n", "\r\n");
binmode STDOUT;
for (1 .. $lines) {
    my $length = $min + int rand($max - $min + 1);
    print substr($pool, int rand($max), $length), $ends[int rand @ends];
}
