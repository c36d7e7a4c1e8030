#!/usr/bin/perl
# Writes a Palm Address Book or Date Book database of COUNT records to standard output, for the bench:
#   perl make_pim.pl address|date COUNT
# The records are of the kinds the device writes: names, companies, phones, addresses and notes;
# appointments timed and untimed, with alarms, weekly and monthly repeats, descriptions and notes,
# the repeating ones first and the rest by date and time.
use strict;
use warnings;

my ($kind, $count) = @ARGV;
die "usage: make_pim.pl address|date COUNT\n" unless defined $count && $kind =~ /^(address|date)$/;
srand(35);
binmode STDOUT;

my @first = qw(Anna Bruno Clara Daniel Emma Felix Greta Hugo Ines Jonas Karin Lukas Marta Nils Olga Paul);
my @last = qw(Meyer Schmidt Dubois Rossi Garcia Novak Jensen Smith Tanaka Silva Kowalski Berg Laurent Costa);
my @company = ('Acme Tools', 'Northwind', 'Blue Harbour Ltd', 'Soci' . chr(0xE9) . 't' . chr(0xE9) . ' G' .
               chr(0xE9) . 'n' . chr(0xE9) . 'rale', 'Fabrikam');
my @street = ('12 High Street', '4 Rue de la Paix', 'Hauptstr. 101', '77 Via Roma', '9 Elm Road');
my @city = qw(London Paris Berlin Rome Leeds Lyon Munich Turin);
my @what = ('Meeting with the team', 'Dentist', 'Call the bank', 'Lunch', 'Review of the plans',
            'Train to Leeds', 'Birthday', 'Pay the rent');

sub string { return $_[0] . "\0"; }
sub date_type { my ($y, $m, $d) = @_; return (($y - 1904) << 9) | ($m << 5) | $d; }

sub address_record {
    my $i = shift;
    my @fields;
    $fields[0] = $last[$i % @last];
    $fields[1] = $first[($i * 7) % @first];
    $fields[2] = $company[$i % @company] if $i % 3 != 0;
    $fields[3] = sprintf('+44 20 %04d %04d', $i % 10000, ($i * 31) % 10000);
    $fields[4] = lc($fields[1]) . ".$i\@example.org" if $i % 2 == 0;
    if ($i % 4 == 0) {
        $fields[8] = $street[$i % @street];
        $fields[9] = $city[$i % @city];
        $fields[11] = sprintf('%05d', ($i * 17) % 100000);
    }
    $fields[18] = "Met at the fair in " . (2000 + $i % 20) . ".\nAsk about the order." if $i % 5 == 0;
    my ($mask, $strings) = (0, '');
    for my $f (0 .. 18) {
        next unless defined $fields[$f];
        $mask |= 1 << $f;
        $strings .= string($fields[$f]);
    }
    # Phones 1 to 5 labelled Work, Home, Fax, Other, E-mail; the first is shown.
    my $options = 0 | (1 << 4) | (2 << 8) | (3 << 12) | (4 << 16);
    my $company_offset = 0;
    $company_offset = 1 + length($fields[0]) + 1 + length($fields[1]) + 1 if defined $fields[2];
    return pack('NNC', $options, $mask, $company_offset) . $strings;
}

sub date_record {
    my ($i, $repeating) = @_;
    my $day = $i % 28 + 1;
    my $month = int($i / 28) % 12 + 1;
    my $year = 2000 + int($i / 336) % 30;
    my $timed = $i % 6 != 0;
    my $hour = 8 + $i % 10;
    my $flags = 0x0400;
    my $body = '';
    if ($i % 3 == 0) {
        $flags |= 0x4000;
        $body .= pack('cC', 10, 0);
    }
    if ($repeating) {
        $flags |= 0x2000;
        # Weekly on the record's weekday, or monthly on the second Tuesday, forever.
        $body .= $i % 2 ? pack('CCnCCCC', 2, 0, 0xFFFF, 1, 1 << ($i % 7), 0, 0)
                        : pack('CCnCCCC', 3, 0, date_type(2031, 12, 31), 1, 7 + 2, 0, 0);
    }
    my $note = $i % 4 == 0 ? "Bring the papers.\nRoom " . (100 + $i % 50) : undef;
    $flags |= 0x1000 if defined $note;
    $body .= string($what[$i % @what] . " $i");
    $body .= string($note) if defined $note;
    my $times = $timed ? pack('CCCC', $hour, 0, $hour + 1, 30) : pack('CCCC', 0xFF, 0xFF, 0xFF, 0xFF);
    return ([$year, $month, $day, $timed ? $hour : -1], $times . pack('nn', date_type($year, $month, $day), $flags) . $body);
}

my (@records, $name, $type, $creator, $app_info);
# The category block: slot 0 Unfiled, IDs the slot numbers, the last ID 15.
my $categories = pack('n', 0) . pack('a16', 'Unfiled') . ("\0" x 16 x 15) . pack('C16', 0 .. 15) . pack('CC', 15, 0);
if ($kind eq 'address') {
    ($name, $type, $creator) = ('AddressDB', 'DATA', 'addr');
    my @labels = ('Last name', 'First name', 'Company', 'Work', 'Home', 'Fax', 'Other', 'E-mail', 'Address',
                  'City', 'State', 'Zip Code', 'Country', 'Title', 'Custom 1', 'Custom 2', 'Custom 3',
                  'Custom 4', 'Note', 'Main', 'Pager', 'Mobile');
    $app_info = $categories . pack('nN', 0, 0) . join('', map { pack('a16', $_) } @labels) . pack('CCn', 23, 0, 0);
    @records = map { address_record($_) } 0 .. $count - 1;
} else {
    ($name, $type, $creator) = ('DatebookDB', 'DATA', 'date');
    $app_info = "\0" x 280;
    my $repeats = int($count / 10);
    my @repeating = map { (date_record($_, 1))[1] } 0 .. $repeats - 1;
    my @rest = map { [date_record($_, 0)] } $repeats .. $count - 1;
    @rest = sort { $a->[0][0] <=> $b->[0][0] || $a->[0][1] <=> $b->[0][1] || $a->[0][2] <=> $b->[0][2] ||
                   $a->[0][3] <=> $b->[0][3] } @rest;
    @records = (@repeating, map { $_->[1] } @rest);
}

my $records = @records;
my $app_offset = 78 + 8 * $records + 2;
my $offset = $app_offset + length($app_info);
my $time = 0xB0000000;
my $header = pack('a32nnNNNNNNa4a4NNn', $name, 0, 0, $time, $time, 0, 0, $app_offset, 0, $type, $creator,
                  $records + 1, 0, $records);
my $list = '';
for my $k (0 .. $records - 1) {
    $list .= pack('NCCn', $offset, 0, ($k + 1) >> 16, ($k + 1) & 0xFFFF);
    $offset += length($records[$k]);
}
print $header, $list, "\0\0", $app_info, @records;
