#!/usr/bin/perl
# Loads a database with Palm::PDB and prints its records or resources, one a line in hex.
use strict;
use warnings;
use Palm::PDB;
use Palm::Raw;

# Palm::Raw takes any record database; resource databases need asking for.
Palm::PDB::RegisterPRCHandlers("Palm::Raw", "");
my $pdb = Palm::PDB->new;
$pdb->Load($ARGV[0]) or die "cannot load $ARGV[0]\n";
my $entries = $pdb->{records} // $pdb->{resources};
printf "count=%d\n", scalar @$entries;
printf "entry=%s\n", unpack("H*", $_->{data}) for @$entries;
