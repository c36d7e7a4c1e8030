#!/bin/sh
# The export of a 10,000-record Address Book and Date Book: time and peak memory of kestrel-dump --export.
# Usage: bench/pim_export.sh BUILD_DIR. Needs python3 and GNU time (/usr/bin/time).
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 - "$here/../tests/pim" "$scratch" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from palm_fixtures import address_db, appointment, contact, date, datebook_db
out = sys.argv[2]
contacts = [(k % 4, k + 1, contact({0: b"Lastname%05d" % k, 1: b"First", 2: b"Company, Inc.", 3: b"555-%04d" % k,
                                    4: b"555-0000", 7: b"person%d@example.org" % k, 8: b"%d Main Street" % k,
                                    9: b"Springfield", 18: b"A note of some length for contact %d\nsecond line" % k},
                                   labels=(0, 1, 2, 7, 4)))
            for k in range(10000)]
open(out + "/AddressDB.pdb", "wb").write(address_db(contacts))
events = []
for k in range(10000):
    repeat = (1 + k % 5, 0xFFFF, 1 + k % 3, 0x22 if k % 5 == 1 else (9 if k % 5 == 2 else 0), 0) if k < 3000 else None
    events.append((0, k + 1, appointment(date(2000 + k % 30, 1 + k % 12, 1 + k % 28), (9, 0), (10, 30),
                                         alarm=(10, 0) if k % 2 else None, repeat=repeat,
                                         description=b"Meeting number %d" % k, note=b"Agenda: item, item; item")))
open(out + "/DatebookDB.pdb", "wb").write(datebook_db(events))
PY
for db in AddressDB DatebookDB; do
  rm -rf "$scratch/out"
  /usr/bin/time -f "$db: %e s, %M KiB peak" "$build/kestrel-dump" --export -d "$scratch/out" "$scratch/$db.pdb" \
    2>&1 >/dev/null | tail -n 1
  ls -l "$scratch/out" | awk 'NR > 1 { print "  " $NF ": " $5 " bytes" }'
done
