#!/usr/bin/perl
# Prints a Memo Pad database as Palm::Memo reads it: its categories, then one
# line per memo, its category's name and its text with line ends as \n.
use strict;
use warnings;
use Palm::PDB;
use Palm::Memo;

my $pdb = Palm::PDB->new;
$pdb->Load($ARGV[0]);
my @categories = @{$pdb->{appinfo}{categories}};
for my $slot (0 .. $#categories) {
    my $category = $categories[$slot];
    printf "category %d %s id=%d\n", $slot, $category->{name}, $category->{id} if $category->{name} ne '';
}
for my $record (@{$pdb->{records}}) {
    my $text = $record->{data};
    $text =~ s/\n/\\n/g;
    printf "%s|%s\n", $categories[$record->{category}]{name}, $text;
}
