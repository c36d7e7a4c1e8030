#!/bin/sh
# kestrel-make book of a 10 MiB text (the GPL-3 again and again), compressed, --plain and --paragraphs,
# and of the GPL-3 itself: time, peak memory and the book's size, best of three.
# Usage: bench/make_book.sh BUILD_DIR [TEXT]. Needs GNU time (/usr/bin/time).
set -eu
build=$1
text=${2:-/usr/share/common-licenses/GPL-3}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$text" "$scratch/text.txt"
: > "$scratch/ten.txt"
while [ "$(wc -c < "$scratch/ten.txt")" -lt 10485760 ]; do cat "$text" >> "$scratch/ten.txt"; done
head -c 10485760 "$scratch/ten.txt" > "$scratch/ten-mib.txt"
echo "$(basename "$text"), $(wc -c < "$scratch/text.txt") bytes:"
SOURCE_DATE_EPOCH=0 "$build/kestrel-make" book "$scratch/text.txt" "$scratch/text.pdb"
echo "  book $(wc -c < "$scratch/text.pdb") bytes"
SOURCE_DATE_EPOCH=0 "$build/kestrel-make" book --paragraphs "$scratch/text.txt" "$scratch/text.pdb"
echo "  book --paragraphs $(wc -c < "$scratch/text.pdb") bytes"
for options in "" "--plain" "--paragraphs"; do
  best=
  for run in 1 2 3; do
    took=$( { /usr/bin/time -f "%e %M" "$build/kestrel-make" book $options "$scratch/ten-mib.txt" \
              "$scratch/ten.pdb" >/dev/null; } 2>&1 | tail -1)
    seconds=${took% *}
    if [ -z "$best" ] || [ "$(echo "$seconds < ${best% *}" | bc)" = 1 ]; then best=$took; fi
  done
  echo "10 MiB book ${options:-compressed}: ${best% *} s, ${best#* } KiB peak, $(wc -c < "$scratch/ten.pdb") bytes"
done
