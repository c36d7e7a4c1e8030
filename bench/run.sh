#!/usr/bin/env bash
# Measures kestrel against cat and cp on inputs it makes itself, checks each
# figure against its goal, and writes the table into bench/results.md, which
# keeps the latest figures. Never part of the test suite.
#   bench/run.sh                      builds build/ and measures it
#   RUNS=N bench/run.sh               N rounds instead of 9 (RUNS=3 for a quick look)
#   CORES=N bench/run.sh              on the first N cores only, as taskset -c 0-(N-1)
#   CORES="4 2" bench/run.sh          one run on each count of cores in turn, a table each
#   FIRST_CORE=K CORES=N bench/run.sh  on cores K to K+N-1 instead
#   KESTREL=path/to/kestrel bench/run.sh   measures that binary as it is
# Each count of cores has its own table in results.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=${RUNS:-9}
kestrel=${KESTREL:-$root/build/kestrel}
if [ -z "${KESTREL:-}" ]; then
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default -j 6 >/dev/null)
  export KESTREL=$kestrel
fi
if [ -n "${CORES:-}" ] && [ "${CORES// /}" != "$CORES" ]; then
  for count in $CORES; do CORES=$count "$0" "$@"; done
  exit
fi
if [ -n "${CORES:-}" ]; then
  command -v taskset >/dev/null || { echo "CORES needs taskset (Debian: util-linux)" >&2; exit 2; }
  first=${FIRST_CORE:-0}
  exec env -u CORES taskset -c "$first-$((first + CORES - 1))" "$0" "$@"
fi
for tool in /usr/bin/time valgrind perl cc strace; do
  command -v "$tool" >/dev/null || { echo "bench needs $tool (Debian: time, valgrind, perl, gcc, strace)" >&2; exit 2; }
done
# nproc counts the cores this process may run on, which taskset sets.
cores=$(nproc)

# Keep the disk's noise out where a memory file system exists.
base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/kestrel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/out
# One date for every database, so that the floor programs' bytes can be compared with kestrel's.
export SOURCE_DATE_EPOCH=1700000000
# A directory on the root file system, for the rows whose output the disk's file system takes.
disk_work=$(mktemp -d "${DISK_TMPDIR:-/var/tmp}/kestrel-bench.XXXXXX")
trap 'rm -rf "$work" "$disk_work"' EXIT
disk_out=$disk_work/out
disk_fs=$(stat -f -c %T "$disk_work")

# The floor programs: the same bytes as kestrel, written the plainest fast way.
floor=$work/floor
mkdir "$floor"
for program in binary small text; do
  cc -O2 -pthread -static-pie -o "$floor/$program" "$here/floor/$program.c"
done

echo "making inputs in $work" >&2
head -c $((1 << 30)) /dev/urandom >"$work/binary.in"
head -c $((16 << 20)) "$work/binary.in" >"$work/binary16.in"
perl "$here/make_text.pl" 65535 2000 6000 >"$work/text.in"
perl "$here/make_text.pl" 65535 2000 6000 lf >"$work/text_lf.in"
perl "$here/make_text.pl" 65535 20 20 crlf >"$work/short.in"
perl "$here/make_text.pl" 16384 3000 5192 >"$work/text64.in"
mkdir "$work/small"
for i in $(seq 2000); do
  printf 'Note %d\r\nBuy bread, milk and eggs on the way home from work.\r\nCall about the meeting on Thursday at ten; bring the papers.\r\n' "$i" \
    >"$work/small/$i.txt"
done
# Databases to check, and databases that each replacing run finds in place.
mkdir "$work/databases" "$work/replaced" "$work/new"
for i in $(seq 2000); do
  "$kestrel" -a "$work/small/$i.txt" "$work/databases/$i.pdb"
done
for i in $(seq 200); do
  "$kestrel" -a "$work/small/$i.txt" "$work/replaced/$i.pdb"
done

# Every command writes $out (or the .out files beside the small inputs); each
# reference does the same work the plain way.
# The text floor writes with writev; with -m it reserves the output, maps it
# shared and copies the records into it on a thread a core (up to four).
kestrel_text() { "$kestrel" -a "$work/text.in" "$out"; }
floor_text() { "$floor/text" "$work/text.in" "$out"; }
floor_text_map() { "$floor/text" -m "$work/text.in" "$out"; }
kestrel_text_disk() { "$kestrel" -a "$work/text.in" "$disk_out"; }
floor_text_disk() { "$floor/text" "$work/text.in" "$disk_out"; }
floor_text_disk_map() { "$floor/text" -m "$work/text.in" "$disk_out"; }
cat_text_disk() { cat "$work/text.in" >"$disk_out"; }
floor_text_lf() { "$floor/text" "$work/text_lf.in" "$out"; }
floor_short() { "$floor/text" "$work/short.in" "$out"; }
floor_small() { for f in "$work"/small/*.txt; do "$floor/small" "$f" "${f%.txt}.out"; done; }
floor_binary() { "$floor/binary" "$work/binary.in" "$out"; }
floor_binary16() { "$floor/binary" "$work/binary16.in" "$out"; }
floor_pipe() { cat "$work/binary.in" | "$floor/binary" /dev/stdin "$out"; }
floor_text_pipe() { cat "$work/text.in" | "$floor/text" /dev/stdin "$out"; }
cat_text() { cat "$work/text.in" >"$out"; }
kestrel_text_lf() { "$kestrel" -a "$work/text_lf.in" "$out"; }
cat_text_lf() { cat "$work/text_lf.in" >"$out"; }
kestrel_short() { "$kestrel" -a "$work/short.in" "$out"; }
cat_short() { cat "$work/short.in" >"$out"; }
kestrel_small() { for f in "$work"/small/*.txt; do "$kestrel" -a "$f" "${f%.txt}.out"; done; }
cp_small() { for f in "$work"/small/*.txt; do cp "$f" "${f%.txt}.out"; done; }
kestrel_binary() { "$kestrel" "$work/binary.in" "$out"; }
cat_binary() { cat "$work/binary.in" >"$out"; }
# The record starts 92 bytes into the database; the kernel copies pages between
# files at a cost that depends on that offset, so cat gets the same start too.
cat_binary_behind() { { printf '%92s' ''; cat "$work/binary.in"; } >"$out"; }
kestrel_binary16() { "$kestrel" "$work/binary16.in" "$out"; }
cat_binary16() { cat "$work/binary16.in" >"$out"; }
cat_binary16_behind() { { printf '%92s' ''; cat "$work/binary16.in"; } >"$out"; }
kestrel_pipe() { cat "$work/binary.in" | "$kestrel" /dev/stdin "$out"; }
cat_pipe() { cat "$work/binary.in" | cat >"$out"; }
kestrel_text_pipe() { cat "$work/text.in" | "$kestrel" -a /dev/stdin "$out"; }
cat_text_pipe() { cat "$work/text.in" | cat >"$out"; }
# 200 runs over databases that are there, against 200 that make new names.
kestrel_replace() { for i in $(seq 200); do "$kestrel" -a "$work/small/$i.txt" "$work/replaced/$i.pdb"; done; }
kestrel_new() { for i in $(seq 200); do "$kestrel" -a "$work/small/$i.txt" "$work/new/$i.pdb"; done; }

commands=(kestrel_text floor_text floor_text_map cat_text kestrel_text_lf floor_text_lf cat_text_lf
  kestrel_text_disk floor_text_disk floor_text_disk_map cat_text_disk kestrel_short floor_short cat_short
  kestrel_small floor_small cp_small kestrel_binary floor_binary cat_binary cat_binary_behind
  kestrel_binary16 floor_binary16 cat_binary16 cat_binary16_behind
  kestrel_pipe floor_pipe cat_pipe kestrel_text_pipe floor_text_pipe cat_text_pipe kestrel_replace kestrel_new)
# Runs of a few milliseconds are sampled several times a round.
declare -A repeats=([kestrel_short]=5 [floor_short]=5 [cat_short]=5 [kestrel_binary16]=5 [floor_binary16]=5
  [cat_binary16]=5 [cat_binary16_behind]=5)

# Each floor program writes kestrel's bytes, or its figure would mean nothing.
same_bytes() {
  local kestrel_run=$1 floor_run=$2 kestrel_out=$3 floor_out=${4:-$3}
  rm -f "$kestrel_out" "$floor_out" "$work"/small/*.out
  "$kestrel_run"
  mv "$kestrel_out" "$work/kestrel.pdb"
  "$floor_run"
  cmp "$work/kestrel.pdb" "$floor_out" || { echo "$floor_run does not write what $kestrel_run writes" >&2; exit 1; }
}
same_bytes kestrel_text floor_text "$out"
same_bytes kestrel_text floor_text_map "$out"
same_bytes kestrel_text_disk floor_text_disk_map "$disk_out"
same_bytes kestrel_text_lf floor_text_lf "$out"
same_bytes kestrel_text_disk floor_text_disk "$disk_out"
same_bytes kestrel_short floor_short "$out"
same_bytes kestrel_binary floor_binary "$out"
same_bytes kestrel_binary16 floor_binary16 "$out"
same_bytes kestrel_pipe floor_pipe "$out"
same_bytes kestrel_text_pipe floor_text_pipe "$out"
"$kestrel" -a "$work/small/1.txt" "$work/kestrel.pdb"
"$floor/small" "$work/small/1.txt" "$work/floor.pdb"
cmp "$work/kestrel.pdb" "$work/floor.pdb" || { echo "the small floor does not write what kestrel writes" >&2; exit 1; }
rm -f "$work/kestrel.pdb" "$work/floor.pdb"

# ---- kestrel-dump: its commands and rows go in this block only --------------
# Add the commands' names to dump_commands (and to repeats where they are
# short), and print the table rows from dump_rows, which runs after the
# figures are in: "${best[name]}" is the median in microseconds.
dump=${KESTREL_DUMP:-$(dirname "$kestrel")/kestrel-dump}
dump_check() { "$dump" --check "$work"/databases/*.pdb >/dev/null; }
cat_databases() { cat "$work"/databases/*.pdb >/dev/null; }
dump_commands=()
repeats+=([dump_check]=5 [cat_databases]=5)
# A kestrel-dump that checks one file a run has no figure for this row.
if "$dump" --check "$work/databases/1.pdb" "$work/databases/2.pdb" >/dev/null 2>&1; then
  dump_commands=(dump_check cat_databases)
fi
dump_rows() {
  if ((${#dump_commands[@]})); then
    time_row "\`kestrel-dump --check\` of the 2000 small databases in one run" dump_check cat_databases \
      "cat to /dev/null" 2.0 —
  else
    echo "| \`kestrel-dump --check\` of the 2000 small databases in one run | checks one file a run | | | ≤ 2.0 | — | **no** |"
  fi
}
# ---- end of the kestrel-dump block ------------------------------------------
commands+=("${dump_commands[@]}")

now_us() { local t=$EPOCHREALTIME; echo $((10#${t/[.,]/})); }

# Prints the microseconds that "$@" took. What the last run left is removed
# first and untimed: replacing an old output would charge the command for
# freeing it (cat in its truncate, kestrel in its rename).
timed() {
  rm -f "$out" "$disk_out" "$work"/small/*.out "$work"/new/*.pdb
  local start end
  start=$(now_us)
  "$@"
  end=$(now_us)
  echo $((end - start))
}

declare -A samples
record() {
  local sample i
  for ((i = 0; i < ${repeats[$1]:-1}; i++)); do
    sample=$(timed "$1")
    samples[$1]+="$sample "
    printf '  %-18s %9d us\n' "$1" "$sample" >&2
  done
}
# The first large copy after other work pays for memory the machine has handed
# back: one untimed pass of everything first.
for name in "${commands[@]}"; do timed "$name" >/dev/null; done
count=${#commands[@]}
for ((round = 0; round < runs; round++)); do
  echo "round $((round + 1)) of $runs" >&2
  # Interleaved in an order that rotates every round and runs backwards every
  # other one, so that neither side of a pair always goes first.
  for ((i = 0; i < count; i++)); do
    if ((round % 2)); then
      record "${commands[(count - 1 - i + round) % count]}"
    else
      record "${commands[(i + round) % count]}"
    fi
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A best
for name in "${commands[@]}"; do
  best[$name]=$(median <<<"${samples[$name]}")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
met() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v <= goal ? "yes" : "**no**") }'; }
size_kib() { echo $(($(stat -c %s "$1") / 1024)); }

# A timed row: the case, the kestrel command, the reference and its name, the
# goal ratio, and the floor program's command, whose figure against the same
# reference is the least the same bytes cost on this machine (or a text).
time_row() {
  local r floor_cell=$6
  r=$(ratio "${best[$2]}" "${best[$3]}")
  if [ -n "${best[$6]:-}" ]; then
    floor_cell="$(ms "${best[$6]}"), $(ratio "${best[$6]}" "${best[$3]}")"
  fi
  echo "| $1 | $(ms "${best[$2]}") | $4 $(ms "${best[$3]}") | $r | ≤ $5 | $floor_cell | $(met "$r" "$5") |"
}
# A row for information: the same columns without a goal.
info_row() {
  local floor_cell=
  if [ -n "${5:-}" ]; then
    floor_cell="$(ms "${best[$5]}"), $(ratio "${best[$5]}" "${best[$3]}")"
  fi
  echo "| $1 | $(ms "${best[$2]}") | $4 $(ms "${best[$3]}") | $(ratio "${best[$2]}" "${best[$3]}") | | $floor_cell | |"
}
# A row of the floor alone, beside the kestrel row above it.
floor_row() {
  echo "| $1 | | $3 $(ms "${best[$2]}") | | | $(ms "${best[$4]}"), $(ratio "${best[$4]}" "${best[$2]}") | |"
}
# A memory row: the case, the peak in KiB, what it is measured against, the bound in KiB.
memory_row() {
  echo "| $1 | $(mib "$2") | $3 | | ≤ $(mib "$4") | | $(met "$2" "$4") |"
}

peak_file=$work/peak
peak_kib() { /usr/bin/time -f %M -o "$peak_file" "$@" >/dev/null; tail -n 1 "$peak_file"; }
rm -f "$out"
binary_peak=$(peak_kib "$kestrel" "$work/binary.in" "$out")
rm -f "$out"
text_peak=$(peak_kib "$kestrel" -a "$work/text.in" "$out")
rm -f "$out"
cat "$work/binary.in" | /usr/bin/time -f %M -o "$peak_file" "$kestrel" /dev/stdin "$out"
pipe_peak=$(tail -n 1 "$peak_file")
rm -f "$out"
cat "$work/text.in" | /usr/bin/time -f %M -o "$peak_file" "$kestrel" -a /dev/stdin "$out"
text_pipe_peak=$(tail -n 1 "$peak_file")
rm -f "$out"
text_size=$(size_kib "$work/text.in")
binary_bound=$((4 * 1024))
pipe_bound=$((16 * 1024))
# In text mode the mapping of the input or its copy, a twentieth more, and 36 MiB of kestrel's own.
text_bound=$((text_size * 105 / 100 + 36 * 1024))

# What one run on a small file costs the system: its calls and page faults,
# beside the floor program's, a static PIE of C doing the same work.
rm -f "$work"/small/*.out
strace -f -c -o "$work/calls" "$kestrel" -a "$work/small/1.txt" "$work/small/1.out"
kestrel_calls=$(awk '$NF == "total" { print $4 }' "$work/calls")
strace -f -c -o "$work/calls" "$floor/small" "$work/small/2.txt" "$work/small/2.out"
floor_calls=$(awk '$NF == "total" { print $4 }' "$work/calls")
rm -f "$work"/small/*.out
/usr/bin/time -f %R -o "$peak_file" "$kestrel" -a "$work/small/1.txt" "$work/small/1.out"
kestrel_faults=$(tail -n 1 "$peak_file")
/usr/bin/time -f %R -o "$peak_file" "$floor/small" "$work/small/2.txt" "$work/small/2.out"
floor_faults=$(tail -n 1 "$peak_file")
rm -f "$work"/small/*.out

threads_shown="$((cores < 4 ? cores : 4)) threads"
# The goals of 4 cores hold from 4 on, those of 2 below.
if ((cores >= 4)); then
  goal_text=1.05 goal_short=1.50 goal_text_pipe=1.35
else
  goal_text=1.25 goal_short=1.55 goal_text_pipe=1.55
fi

instructions=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
  "$kestrel" -a "$work/text64.in" "$out" 2>&1 | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')

if file "$kestrel" 2>/dev/null | grep -q 'static-pie'; then
  linking="a static PIE"
elif ldd "$kestrel" 2>/dev/null | grep -q 'libstdc++'; then
  linking="libstdc++ linked shared"
else
  linking="libstdc++ linked static"
fi

# ---- kestrel-dump: unpacking and showing a 1 GiB database --------------------
# Self-contained: its own database, samples and rows, which end the table.
dump=${KESTREL_DUMP:-$(dirname "$kestrel")/kestrel-dump}
"$kestrel" "$work/binary.in" "$work/dump.pdb"
dump_binary() { "$dump" --binary "$work/dump.pdb" >"$work/out"; }
cat_database() { cat "$work/dump.pdb" >"$work/out"; }
dump_show() { "$dump" "$work/dump.pdb" >"$work/out"; }
# The text database of the text rows above, read in windows as its job asks.
"$kestrel" -a "$work/text.in" "$work/dump_text.pdb"
dump_text() { "$dump" --text "$work/dump_text.pdb" >"$work/out"; }
cat_text_database() { cat "$work/dump_text.pdb" >"$work/out"; }
dump_check_text() { "$dump" --check --text "$work/dump_text.pdb" >/dev/null || [ $? -eq 1 ]; }
declare -A dump_samples
for run in $(seq "$runs"); do
  echo "kestrel-dump run $run of $runs" >&2
  timed cat_database >/dev/null
  for name in $( ((run % 2)) && echo dump_binary cat_database || echo cat_database dump_binary) dump_show \
    cat_text_database dump_text dump_check_text; do
    sample=$(timed "$name")
    dump_samples[$name]+="$sample "
    printf '  %-15s %8d us\n' "$name" "$sample" >&2
  done
done
declare -A dump_best
for name in "${!dump_samples[@]}"; do
  dump_best[$name]=$(tr ' ' '\n' <<<"${dump_samples[$name]}" | grep . | median)
done
dump_rows=$(cat <<ROWS
| \`kestrel-dump --binary\` of a 1 GiB database | $(ms "${dump_best[dump_binary]}") | cat $(ms "${dump_best[cat_database]}") | $(ratio "${dump_best[dump_binary]}" "${dump_best[cat_database]}") | ≤ 1.10 | | $(met "$(ratio "${dump_best[dump_binary]}" "${dump_best[cat_database]}")" 1.10) |
| \`kestrel-dump\` showing that database | $(ms "${dump_best[dump_show]}") | | | | | header and record list only |
| \`kestrel-dump --text\` of the 65535-line text database | $(ms "${dump_best[dump_text]}") | cat $(ms "${dump_best[cat_text_database]}") | $(ratio "${dump_best[dump_text]}" "${dump_best[cat_text_database]}") | | | |
| \`kestrel-dump --check --text\` of that database | $(ms "${dump_best[dump_check_text]}") | | | | | every line read |
ROWS
)
# ---- Doc books, PIM exports and memos: kestrel-make and kestrel-dump --export ----
# Self-contained, like the block above; each row is skipped, and says so,
# while the program it measures lacks what it runs.
make_tool=${KESTREL_MAKE:-$(dirname "$kestrel")/kestrel-make}
# The Doc writer's row runs on one core, the first this run may use, for it and gzip alike.
one_core=$(taskset -cp $$ 2>/dev/null | sed 's/.*: //; s/[-,].*//')
pinned() { if [ -n "$one_core" ]; then taskset -c "$one_core" "$@"; else "$@"; fi; }
gpl=/usr/share/common-licenses/GPL-3
cp "$gpl" "$work/GPL-3"
gzip -dc /usr/share/man/man1/bash.1.gz >"$work/bash.1"
# 8 MiB of GPL-3 repeated, whole copies of it.
perl -e 'local $/; my $t = <STDIN>; my $r = ""; $r .= $t while length($r) < 8 << 20; print $r' \
  <"$gpl" >"$work/gpl8.txt"
perl "$here/make_pim.pl" address 10000 >"$work/addr.pdb"
perl "$here/make_pim.pl" date 10000 >"$work/date.pdb"
mkdir "$work/memos"
for i in $(seq 2000); do cp "$work/small/$i.txt" "$work/memos/$i.txt"; done
has_book=0 has_export=0 has_memos=0
[ -x "$make_tool" ] && "$make_tool" book "$work/GPL-3" -o "$work/probe.pdb" >/dev/null 2>&1 && has_book=1
rm -rf "$work/probe.pdb" "$work/probe"
"$dump" --export -d "$work/probe" "$work/addr.pdb" >/dev/null 2>&1 && has_export=1
rm -rf "$work/probe"
[ -x "$make_tool" ] && "$make_tool" memos -o "$work/probe.pdb" "$work/memos" >/dev/null 2>&1 && has_memos=1
rm -rf "$work/probe.pdb"
# The floor of the Doc writer: the same search and path in C, built for this processor.
has_doc_floor=0
if [ -f "$here/floor/doc.c" ] && cc -O2 -march=native -o "$floor/doc" "$here/floor/doc.c" 2>/dev/null; then
  has_doc_floor=1
fi
book_make() { pinned "$make_tool" book "$work/gpl8.txt" -o "$out" >/dev/null; }
book_gzip() { pinned gzip -1 -c "$work/gpl8.txt" >"$out"; }
book_floor() { pinned "$floor/doc" "$work/gpl8.txt" "$out"; }
export_address() { "$dump" --export -d "$work/export" "$work/addr.pdb" >/dev/null; }
export_date() { "$dump" --export -d "$work/export" "$work/date.pdb" >/dev/null; }
cat_address() { cat "$work/addr.pdb" >"$out"; }
cat_date() { cat "$work/date.pdb" >"$out"; }
make_memos() { "$make_tool" memos -o "$out" "$work/memos" >/dev/null; }
cat_memos() { cat "$work"/memos/*.txt >"$out"; }
pim_commands=()
((has_book)) && pim_commands+=(book_make book_gzip)
((has_book && has_doc_floor)) && pim_commands+=(book_floor)
((has_export)) && pim_commands+=(export_address cat_address export_date cat_date)
((has_memos)) && pim_commands+=(make_memos cat_memos)
if ((has_book && has_doc_floor)); then
  # The floor's book is checked against kestrel-make's by its own decoder, which gives the text back.
  book_make && mv "$out" "$work/kestrel-book.pdb"
  "$floor/doc" -d "$work/kestrel-book.pdb" "$work/decoded.txt"
  cmp "$work/gpl8.txt" "$work/decoded.txt" || { echo "the Doc floor's decoder does not give kestrel-make's text back" >&2; exit 1; }
  book_floor && "$floor/doc" -d "$out" "$work/decoded.txt"
  cmp "$work/gpl8.txt" "$work/decoded.txt" || { echo "the Doc floor's book does not decode to its text" >&2; exit 1; }
  rm -f "$work/kestrel-book.pdb" "$work/decoded.txt" "$out"
fi
declare -A pim_samples
for run in $(seq "$runs"); do
  echo "books, exports and memos: run $run of $runs" >&2
  # Interleaved in an order that turns round every other run.
  if ((run % 2)); then order=("${pim_commands[@]}"); else order=(); for ((i = ${#pim_commands[@]} - 1; i >= 0; i--)); do order+=("${pim_commands[i]}"); done; fi
  for name in "${order[@]}"; do
    rm -rf "$work/export"
    sample=$(timed "$name")
    pim_samples[$name]+="$sample "
    printf '  %-15s %8d us\n' "$name" "$sample" >&2
  done
done
rm -rf "$work/export"
declare -A pim_best
for name in "${!pim_samples[@]}"; do
  pim_best[$name]=$(tr ' ' '\n' <<<"${pim_samples[$name]}" | grep . | median)
done
# A row of this block: the case, the command, the reference and its name, the goal ratio (or none), the floor.
pim_row() {
  local r floor_cell= goal_cell= met_cell=
  r=$(ratio "${pim_best[$2]}" "${pim_best[$3]}")
  [ -n "${6:-}" ] && [ -n "${pim_best[$6]:-}" ] && floor_cell="$(ms "${pim_best[$6]}"), $(ratio "${pim_best[$6]}" "${pim_best[$3]}")"
  [ -n "$5" ] && goal_cell="≤ $5" && met_cell=$(met "$r" "$5")
  echo "| $1 | $(ms "${pim_best[$2]}") | $4 $(ms "${pim_best[$3]}") | $r | $goal_cell | $floor_cell | $met_cell |"
}
# The book's size, database header included, as a share of its text.
book_size_row() {
  "$make_tool" book "$work/$1" -o "$work/size.pdb" >/dev/null
  local share
  share=$(awk -v b="$(stat -c %s "$work/size.pdb")" -v t="$(stat -c %s "$work/$1")" 'BEGIN { printf "%.4f", b / t }')
  rm -f "$work/size.pdb"
  echo "| \`kestrel-make book\` of $1: the book's size against the text's | $share | | | ≤ $2 | | $(met "$share" "$2") |"
}
pim_rows() {
  local case_book="Doc book of 8 MiB of GPL-3 repeated, \`kestrel-make book\` on one core"
  if ((has_book)); then
    pim_row "$case_book" book_make book_gzip "gzip -1" 0.50 book_floor
    book_size_row GPL-3 0.505
    book_size_row bash.1 0.470
  else
    echo "| $case_book | no \`kestrel-make book\` | | | ≤ 0.50 | | **no** |"
  fi
  if ((has_export)); then
    pim_row "\`kestrel-dump --export\` of a 10,000-record Address Book" export_address cat_address "cat of it" ""
    pim_row "\`kestrel-dump --export\` of a 10,000-record Date Book" export_date cat_date "cat of it" ""
    # A few MiB whatever the count of records.
    local book
    for book in "Address Book:addr" "Date Book:date"; do
      rm -rf "$work/export"
      memory_row "peak memory, that ${book%%:*} exported" \
        "$(peak_kib "$dump" --export -d "$work/export" "$work/${book#*:}.pdb")" "" $((8 * 1024))
    done
    rm -rf "$work/export"
  else
    echo "| \`kestrel-dump --export\` of 10,000-record Address and Date Books | no \`--export\` | | | | | |"
  fi
  if ((has_memos)); then
    pim_row "\`kestrel-make memos\` of 2000 small files" make_memos cat_memos "cat into one" ""
  else
    echo "| \`kestrel-make memos\` of 2000 small files | no \`kestrel-make memos\` | | | | | |"
  fi
}
# ---- end of the books, exports and memos block --------------------------------
table=$(cat <<TABLE
Measured $(date -u +%Y-%m-%d) on $cores cores: median of $runs rounds, the commands interleaved in a rotating
order, every output deleted before its run; inputs on $base; $linking. The floor is a C program
of bench/floor/ writing the same bytes (checked with cmp), its time and its ratio to the same reference.

| case | kestrel | reference | ratio | goal | floor | met |
|---|---|---|---|---|---|---|
$(time_row "binary, 1 GiB, against cat writing behind the same 92 bytes" kestrel_binary cat_binary_behind "cat at 92" 1.02 floor_binary)
$(info_row "binary, 1 GiB, against cat" kestrel_binary cat_binary cat)
$(info_row "binary, 16 MiB, against cat writing behind the same 92 bytes" kestrel_binary16 cat_binary16_behind "cat at 92" floor_binary16)
$(time_row "text \`-a\`, 65535 lines of 2 to 6 KB, mixed ends ($(mib "$text_size"))" kestrel_text cat_text cat $goal_text floor_text)
$(floor_row "the same, the floor writing into the output mapped shared on $threads_shown" cat_text cat floor_text_map)
$(time_row "text \`-a\`, 65535 lines of 2 to 6 KB, LF alone ($(mib "$(size_kib "$work/text_lf.in")"))" kestrel_text_lf cat_text_lf cat $goal_text floor_text_lf)
$(info_row "text \`-a\`, mixed ends, the output on the root file system ($disk_fs)" kestrel_text_disk cat_text_disk cat floor_text_disk)
$(floor_row "the same on the root file system, the floor writing into the output mapped shared on $threads_shown" cat_text_disk cat floor_text_disk_map)
$(time_row "text \`-a\`, 65535 lines of 20 bytes, CR LF" kestrel_short cat_short cat $goal_short floor_short)
$(time_row "2000 small text files, one process each" kestrel_small cp_small cp 0.45 floor_small)
| one small text: system calls; page faults | $kestrel_calls; $kestrel_faults | | | | $floor_calls; $floor_faults | |
$(time_row "text \`-a\`, $(mib "$text_size") through a pipe into a file" kestrel_text_pipe cat_text_pipe "cat through the pipe" $goal_text_pipe floor_text_pipe)
$(time_row "binary, 1 GiB through a pipe" kestrel_pipe cat_pipe "cat through the pipe" 1.30 floor_pipe)
$(time_row "200 runs replacing small databases, against 200 writing new names" kestrel_replace kestrel_new "new names" 1.10 —)
$(memory_row "peak memory, binary 1 GiB" "$binary_peak" "" "$binary_bound")
$(memory_row "peak memory, binary 1 GiB through a pipe" "$pipe_peak" "" "$pipe_bound")
$(memory_row "peak memory, text" "$text_peak" "input $(mib "$text_size")" "$text_bound")
$(memory_row "peak memory, text through a pipe" "$text_pipe_peak" "copy $(mib "$text_size")" "$text_bound")
| instructions, text \`-a\` of $(mib "$(size_kib "$work/text64.in")") (callgrind) | $instructions | | | | | |
$(dump_rows)
$dump_rows
$(pim_rows)
TABLE
)

# results.md keeps one table for each count of cores, each between markers
# of its own; a count seen for the first time adds its table.
put_table() {
  local start="<!-- benchmark:$cores cores:start -->" end="<!-- benchmark:$cores cores:end -->"
  if ! grep -qF "$start" "$1"; then
    printf '\n%s\n%s\n' "$start" "$end" >>"$1"
  fi
  START=$start END=$end TABLE=$table perl -0pi -e \
    's/(\Q$ENV{START}\E\n).*?(\Q$ENV{END}\E)/$1$ENV{TABLE}\n$2/s' "$1"
}
printf '%s\n' "$table"
[ -f "$here/results.md" ] || : >"$here/results.md"
put_table "$here/results.md"
