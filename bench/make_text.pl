#!/usr/bin/perl
# Writes LINES lines of MIN to MAX bytes with CR, LF and CR LF ends mixed, the same every time.
use strict;
use warnings;

my ($lines, $min, $max) = @ARGV;
srand(20261222);
my @letters = ('a' .. 'z', 'A' .. 'Z', '0' .. '9', ' ', ' ', ' ', ',', '.', "\t");
my $pool = join '', map { $letters[int rand @letters] } 1 .. 2 * $max;
my @ends = ("\r", "\n", "\r\n");
binmode STDOUT;
for (1 .. $lines) {
    my $length = $min + int rand($max - $min + 1);
    print substr($pool, int rand($max), $length), $ends[int rand @ends];
}
