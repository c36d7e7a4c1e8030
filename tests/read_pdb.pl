#!/usr/bin/perl
# Loads a database with Palm::PDB and prints what it saw, one fact a line.
use strict;
use warnings;
use Palm::PDB;
use Palm::Raw;

my $pdb = Palm::PDB->new;
$pdb->Load($ARGV[0]) or die "cannot load $ARGV[0]\n";
printf "name=%s\n", $pdb->{name};
printf "backup=%d\n", $pdb->{attributes}{Backup} ? 1 : 0;
printf "readonly=%d\n", $pdb->{attributes}{ReadOnly} ? 1 : 0;
printf "type=%s\n", unpack("H*", $pdb->{type});
printf "creator=%s\n", unpack("H*", $pdb->{creator});
printf "dates_equal=%d\n", $pdb->{ctime} == $pdb->{mtime} ? 1 : 0;
printf "ctime=%d\n", $pdb->{ctime};
printf "records=%d\n", scalar @{$pdb->{records}};
for my $record (@{$pdb->{records}}) {
    printf "record=%s\n", unpack("H*", $record->{data});
}
