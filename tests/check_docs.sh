#!/usr/bin/env bash
# Runs every ```sh block of README.md and doc/GUIDE.md, so that no command the
# documents give goes stale, and checks the links between the documents.
#   check_docs.sh SOURCE_DIR BUILD_DIR   the blocks, against the built programs
#   check_docs.sh --fresh SOURCE_DIR     the blocks marked "fresh copy", in a copy
#                                        of the tracked sources (.ci/run runs this)
# The blocks of one document run in order, each in a bash of its own with -e and
# pipefail, all in one scratch directory: what a block makes, the next finds.
# The directory starts as a reader's would: the sample texts, and the programs
# on PATH (and in build/, as a checkout has them).
# The line right before a block may mark it:
#   <!-- docs-test: skip, REASON -->   never run here; the reason says why
#   <!-- docs-test: fresh copy -->     run only by --fresh
# Status 77 (skipped) when a tool the blocks use is missing.
set -uo pipefail

fresh=0
if [ "${1:-}" = --fresh ]; then
  fresh=1
  shift
fi
source_dir=$(cd "$1" && pwd)
build_dir=${2:+$(cd "$2" && pwd)}
documents=(README.md doc/GUIDE.md)

# Writes each block of a document as NAME.N.sh into a directory, with a line
# "N LINE KIND" for it on standard output; KIND is run, skip or fresh. A
# marker without a reason, or one of no known kind, fails.
split_blocks() {
  awk -v out="$2" -v file="$1" '
    BEGIN { n = 0; kind = "run" }
    inside && /^```/ { inside = 0; close(script); kind = "run"; next }
    inside { print > script; next }
    /^```sh[ \t]*$/ {
      inside = 1; ++n; script = out "." n ".sh"
      printf "" > script
      print n, NR, kind
      next
    }
    /^<!-- docs-test:/ {
      if ($0 ~ /^<!-- docs-test: skip, [^ ].* -->$/) kind = "skip"
      else if ($0 ~ /^<!-- docs-test: fresh copy -->$/) kind = "fresh"
      else { printf "%s:%d: a marker is \"<!-- docs-test: skip, REASON -->\" or \"<!-- docs-test: fresh copy -->\"\n", file, NR > "/dev/stderr"; exit 1 }
      next
    }
    { kind = "run" }
  ' "$1"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-docs.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failed=0
ran=0

if ((fresh)); then
  command -v git >/dev/null || { echo "git is not installed: skipped"; exit 77; }
  git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || { echo "$source_dir is no git checkout: skipped"; exit 77; }
  # The tests of a fresh build run kestrel as another user, who must enter the copy.
  chmod 755 "$scratch"
  mkdir "$scratch/copy"
  (cd "$source_dir" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$scratch/copy" || exit 1
  for document in "${documents[@]}"; do
    split_blocks "$source_dir/$document" "$scratch/$(basename "$document")" >"$scratch/list" || exit 1
    while read -r n line kind; do
      [ "$kind" = fresh ] || continue
      echo "== $document:$line, in a fresh copy of the sources"
      sed 's/^/  /' "$scratch/$(basename "$document").$n.sh"
      ((++ran))
      if ! (cd "$scratch/copy" && bash -euo pipefail "$scratch/$(basename "$document").$n.sh"); then
        echo "$document:$line: this block failed"
        failed=1
        break
      fi
    done <"$scratch/list"
    ((failed)) && break
  done
  ((ran)) || { echo "no block is marked to run in a fresh copy"; exit 1; }
  exit "$failed"
fi

[ -n "$build_dir" ] || { echo "usage: check_docs.sh SOURCE_DIR BUILD_DIR | --fresh SOURCE_DIR" >&2; exit 2; }
for tool in iconv perl git timeout python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
perl -MPalm::PDB -e 1 2>/dev/null || { echo "Palm::PDB is not installed (Debian: libpalm-pdb-perl): skipped"; exit 77; }

# Every link between the documents leads to a file there, and to a heading or
# an anchor of it, as the forge's renderer names them.
python3 - "$source_dir" README.md doc/GUIDE.md CONTRIBUTING.md bench/results.md <<'PYTHON' || failed=1
import os, re, sys
root = sys.argv[1]
def anchors(path):
    text = open(path, encoding='utf-8').read()
    text = re.sub(r'```.*?```', '', text, flags=re.S)
    found = set(re.findall(r'<a id="([^"]+)">', text))
    for title in re.findall(r'^#+ (.*)$', text, flags=re.M):
        found.add(re.sub(r'[^\w\- ]', '', title.lower()).replace(' ', '-'))
    return found
bad = 0
for document in sys.argv[2:]:
    path = os.path.join(root, document)
    text = re.sub(r'```.*?```', '', open(path, encoding='utf-8').read(), flags=re.S)
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        if re.match(r'[a-z]+:', target):
            continue
        file, _, anchor = target.partition('#')
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(linked):
            print(f'{document}: a link to {target}, which is no file')
            bad = 1
        elif anchor and linked.endswith('.md') and anchor not in anchors(linked):
            print(f'{document}: a link to {target}, which is no heading there')
            bad = 1
sys.exit(bad)
PYTHON

# Every program of the build that a reader would have installed.
mkdir "$scratch/bin"
for program in kestrel kestrel-dump kestrel-make; do
  [ -x "$build_dir/$program" ] && ln -s "$build_dir/$program" "$scratch/bin/$program"
done

for document in "${documents[@]}"; do
  name=$(basename "$document")
  work=$scratch/$name.work
  mkdir -p "$work/home" "$work/tmp" "$work/examples"
  cp -R "$source_dir/examples/." "$work/examples/"
  cp -R "$scratch/bin" "$work/build"
  # What the documents' examples take as the reader's own files.
  cp "$source_dir/examples/notes.txt" "$work/notes.txt"
  printf 'Bread\nMilk, 2 litres\nCoffee beans\n' >"$work/shop.txt"
  printf '\211PNG\r\n\032\n' >"$work/photo.png"
  # A text wrapped at 72 columns, as most plain-text books are, and a folder of notes with a category.
  printf '%s\n' 'CHAPTER I' '' \
    'The kestrel hung above the verge with its tail fanned and its head quite' \
    'still, while the rest of it shivered in the wind and corrected itself.' '' \
    'When it dropped, it dropped in stages: a slide, a pause, another slide.' >"$work/novel.txt"
  mkdir -p "$work/notes/Work"
  printf 'Bread\nMilk\n' >"$work/notes/Shopping.txt"
  printf 'Meeting on Thursday at ten\nBring the papers\n' >"$work/notes/Work/Meeting.txt"
  # A text from a Japanese device, in Shift-JIS.
  printf '\202\261\202\361\202\311\202\277\202\315\n' >"$work/hon.txt"
  # And databases of their own files that the examples unpack: a binary one, a raw one, the Japanese text.
  (cd "$work" && "$scratch/bin/kestrel" photo.png data.pdb && "$scratch/bin/kestrel" -w photo.png raw.pdb &&
    "$scratch/bin/kestrel" -a hon.txt hon.pdb) || exit 1
  # A commit, for the example that dates databases by the last one.
  (cd "$work" && git init -q && git -c user.name=docs -c user.email=docs@example.org \
    commit -q --allow-empty -m sample) || exit 1
  split_blocks "$source_dir/$document" "$scratch/$name" >"$scratch/list" || exit 1
  while read -r n line kind; do
    if [ "$kind" != run ]; then
      echo "-- $document:$line: not run here ($kind)"
      continue
    fi
    ((++ran))
    if ! (cd "$work" && env HOME="$work/home" TMPDIR="$work/tmp" XDG_STATE_HOME= PATH="$scratch/bin:$PATH" \
          SOURCE_DATE_EPOCH= LC_ALL=C.UTF-8 timeout -s KILL 60 bash -euo pipefail "$scratch/$name.$n.sh" \
          </dev/null >"$scratch/log" 2>&1); then
      echo "$document:$line: this block failed:"
      sed 's/^/  | /' "$scratch/$name.$n.sh"
      echo "  its output:"
      sed 's/^/  > /' "$scratch/log"
      failed=1
    else
      echo "ok $document:$line"
    fi
  done <"$scratch/list"
done
((ran)) || { echo "no block ran"; exit 1; }
exit "$failed"
