#!/usr/bin/env bash
# Measures kestrel against cat and cp on inputs it makes itself, and writes the
# figures to bench/results.md and the README. Never part of the test suite.
#   bench/run.sh            (RUNS=N for more than 5 runs a case)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=${RUNS:-5}
kestrel=${KESTREL:-$root/build/kestrel}
if [ -z "${KESTREL:-}" ]; then
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
fi
for tool in /usr/bin/time valgrind perl; do
  command -v "$tool" >/dev/null || { echo "bench needs $tool (Debian: time, valgrind, perl)" >&2; exit 2; }
done

# Keep the disk's noise out where a memory file system exists.
base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/kestrel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making inputs in $work" >&2
head -c $((1 << 30)) /dev/urandom >"$work/binary.in"
perl "$here/make_text.pl" 65535 2000 6000 >"$work/text.in"
perl "$here/make_text.pl" 16384 3000 5192 >"$work/text64.in"
mkdir "$work/small"
for i in $(seq 2000); do
  printf 'Note %d\r\nBuy bread, milk and eggs on the way home from work.\r\nCall about the meeting on Thursday at ten; bring the papers.\r\n' "$i" \
    >"$work/small/$i.txt"
done

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# Prints the microseconds that "$@" took, after clearing what the last run left.
timed() {
  rm -f "$work/out" "$work"/small/*.out
  local start end
  start=$(now_us)
  "$@"
  end=$(now_us)
  echo $((end - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

kestrel_binary() { "$kestrel" "$work/binary.in" "$work/out"; }
cat_binary() { cat "$work/binary.in" >"$work/out"; }
kestrel_text() { "$kestrel" -a "$work/text.in" "$work/out"; }
cat_text() { cat "$work/text.in" >"$work/out"; }
kestrel_small() { for f in "$work"/small/*.txt; do "$kestrel" -a "$f" "${f%.txt}.out"; done; }
cp_small() { for f in "$work"/small/*.txt; do cp "$f" "${f%.txt}.out"; done; }

declare -A samples
record() {
  local sample
  sample=$(timed "$1")
  samples[$1]+="$sample "
  printf '  %-15s %8d us\n' "$1" "$sample" >&2
}
for run in $(seq "$runs"); do
  echo "run $run of $runs" >&2
  # Interleaved, so that a slow moment of the machine hits both sides alike.
  # The first large copy after other work pays for memory the machine has
  # handed back (seen here: three times slower, whoever goes first), so each
  # pair starts with an untimed run, and the order alternates.
  for pair in "kestrel_binary cat_binary" "kestrel_text cat_text" "kestrel_small cp_small"; do
    read -r ours theirs <<<"$pair"
    timed "$theirs" >/dev/null
    if ((run % 2)); then
      record "$ours"
      record "$theirs"
    else
      record "$theirs"
      record "$ours"
    fi
  done
done
declare -A best
for name in "${!samples[@]}"; do
  best[$name]=$(tr ' ' '\n' <<<"${samples[$name]}" | grep . | median)
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
binary_peak=$(peak_kib "$kestrel" "$work/binary.in" "$work/out")
text_peak=$(peak_kib "$kestrel" -a "$work/text.in" "$work/out")
size_kib() { echo $(( $(stat -c %s "$1") / 1024 )); }
binary_size=$(size_kib "$work/binary.in")
text_size=$(size_kib "$work/text.in")
# The goal: 1.05 times the input plus 4 MiB.
bound() { awk -v s="$1" 'BEGIN { printf "%d", s * 1.05 + 4096 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

instructions=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
  "$kestrel" -a "$work/text64.in" "$work/out" 2>&1 | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')

table=$(cat <<TABLE
Measured $(date -u +%Y-%m-%d) on $(nproc) cores, median of $runs interleaved runs, inputs on $base.

| case | kestrel | reference | ratio | goal |
|---|---|---|---|---|
| binary, 1 GiB of random bytes | $(ms "${best[kestrel_binary]}") | cat $(ms "${best[cat_binary]}") | $(ratio "${best[kestrel_binary]}" "${best[cat_binary]}") | ≤ 1.10 |
| text \`-a\`, 65535 lines of 2 to 6 KB ($(mib "$text_size")) | $(ms "${best[kestrel_text]}") | cat $(ms "${best[cat_text]}") | $(ratio "${best[kestrel_text]}" "${best[cat_text]}") | ≤ 1.5 |
| 2000 small text files, one process each | $(ms "${best[kestrel_small]}") | cp $(ms "${best[cp_small]}") | $(ratio "${best[kestrel_small]}" "${best[cp_small]}") | ≤ 1.2 |
| peak memory, binary 1 GiB | $(mib "$binary_peak") | input $(mib "$binary_size") | $(ratio "$binary_peak" "$binary_size") | ≤ $(mib "$(bound "$binary_size")") |
| peak memory, text | $(mib "$text_peak") | input $(mib "$text_size") | $(ratio "$text_peak" "$text_size") | ≤ $(mib "$(bound "$text_size")") |
| instructions, text \`-a\` of 64 MiB (callgrind) | $instructions | | | |
TABLE
)

printf '%s\n' "$table" | tee "$here/results.md"
# The README shows the latest table between its two markers.
readme="$root/README.md"
if grep -q '<!-- benchmark:start -->' "$readme"; then
  TABLE="$table" perl -0pi -e 's/(<!-- benchmark:start -->\n).*?(<!-- benchmark:end -->)/$1$ENV{TABLE}\n$2/s' "$readme"
fi

# ---- kestrel-dump: unpacking and showing a 1 GiB database --------------------
# Self-contained: its own database, samples and rows, appended to results.md.
dump=${KESTREL_DUMP:-$(dirname "$kestrel")/kestrel-dump}
"$kestrel" "$work/binary.in" "$work/dump.pdb"
dump_binary() { "$dump" --binary "$work/dump.pdb" >"$work/out"; }
cat_database() { cat "$work/dump.pdb" >"$work/out"; }
dump_show() { "$dump" "$work/dump.pdb" >"$work/out"; }
declare -A dump_samples
for run in $(seq "$runs"); do
  echo "kestrel-dump run $run of $runs" >&2
  timed cat_database >/dev/null
  for name in $( ((run % 2)) && echo dump_binary cat_database || echo cat_database dump_binary) dump_show; do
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
| \`kestrel-dump --binary\` of a 1 GiB database | $(ms "${dump_best[dump_binary]}") | cat $(ms "${dump_best[cat_database]}") | $(ratio "${dump_best[dump_binary]}" "${dump_best[cat_database]}") | ≤ 1.10 |
| \`kestrel-dump\` showing that database | $(ms "${dump_best[dump_show]}") | | | header and record list only |
ROWS
)
printf '%s\n' "$dump_rows" | tee -a "$here/results.md"
