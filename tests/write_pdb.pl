#!/usr/bin/perl
# Writes a database with Palm::PDB itself: write_pdb.pl records|resources FILE.
use strict;
use warnings;
use Palm::PDB;
use Palm::Raw;

my ($kind, $file) = @ARGV;
my $pdb = Palm::Raw->new;
$pdb->{name} = "Written by Palm::PDB";
$pdb->{creator} = "PlPd";
$pdb->{attributes}{Backup} = 1;
if ($kind eq "resources") {
    $pdb->{type} = "appl";
    $pdb->{attributes}{ResDB} = 1;
    for my $resource (["code", 0, "\x00\x01code zero"], ["code", 1, "main code" x 20], ["tAIN", 1000, "App\0"]) {
        my $r = $pdb->append_Resource;
        ($r->{type}, $r->{id}, $r->{data}) = @$resource;
    }
} else {
    $pdb->{type} = "DATA";
    $pdb->{appinfo} = "application info block";
    my $id = 0x1000;
    for my $data ("first", "", "\x00\xff" x 300, "last record\n") {
        my $r = $pdb->append_Record;
        $r->{data} = $data;
        $r->{category} = 3;
        $r->{attributes}{Dirty} = 1;
        $r->{id} = $id++;
    }
}
$pdb->Write($file);
