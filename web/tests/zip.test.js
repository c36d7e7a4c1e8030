// The page's zip writer, read back by unzip and by Python's zipfile: every
// entry's name and bytes, the CRC-32 of each, and the ZIP64 records.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const { zipBlob, entryNames, crcUpdate } = require('../zip.js');
const h = require('./harness');

const dir = h.scratch();

// What Python's zipfile reads in the archive: each entry's name, size and the sha256 of its bytes.
function readBack(file) {
  const script = 'import sys, zipfile, hashlib, json\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'assert z.testzip() is None\n' +
    'print(json.dumps([[i.filename, i.file_size, i.compress_type, hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))\n';
  const result = spawnSync('python3', ['-c', script, file], { timeout: 30000 });
  assert.equal(result.status, 0, result.stderr.toString());
  return JSON.parse(result.stdout.toString());
}

const sha = (bytes) => require('node:crypto').createHash('sha256').update(bytes).digest('hex');

test('the CRC-32 is the one zlib computes, also when the bytes come in pieces', () => {
  const bytes = h.seededBytes(100000, 4);
  assert.equal(crcUpdate(0, Buffer.from('123456789')), 0xCBF43926);
  assert.equal(crcUpdate(crcUpdate(0, bytes.subarray(0, 777)), bytes.subarray(777)), require('node:zlib').crc32(bytes));
});

const entries = [
  ['notes.pdb', Buffer.from('a small database')],
  ['empty.pdb', Buffer.alloc(0)],
  ['Grüße €.pdb', h.seededBytes(70000, 8)],
  ['big.pdb', h.seededBytes(3 << 20, 9)],
];

// Expected value first: which sizes and offsets take the ZIP64 fields.
for (const [label, zip64From] of [['plain', undefined], ['every field as ZIP64', 0], ['ZIP64 from the third entry on', 70100]]) {
  test(`an archive, ${label}, holds every entry stored, byte for byte`, { timeout: 30000 }, async () => {
    const blob = await zipBlob(entries.map(([name, bytes]) => ({ name, blob: new Blob([bytes]) })), { zip64From });
    const file = path.join(dir, `${label.replace(/\W+/g, '-')}.zip`);
    fs.writeFileSync(file, Buffer.from(await blob.arrayBuffer()));
    assert.deepEqual(readBack(file), entries.map(([name, bytes]) => [name, bytes.length, 0, sha(bytes)]));
    const tested = spawnSync('unzip', ['-t', file], { timeout: 30000 });
    assert.equal(tested.status, 0, tested.stdout.toString() + tested.stderr.toString());
    assert.match(tested.stdout.toString(), /No errors detected/);
  });
}

test('the files\' own Blobs are parts of the archive, never read into one buffer', async () => {
  const file = new Blob([h.seededBytes(1 << 20, 2)]);
  const blob = await zipBlob([{ name: 'a.pdb', blob: file }]);
  assert.equal(blob.size, 30 + 5 + file.size + 46 + 5 + 22);
});

// Expected names first: what no file of the page's is called, and what a caller's own mistake would put in.
test('entry names are made safe and unique, and the archive takes no others', async () => {
  for (const [expected, wanted] of [
    [['_', '_-2', '_-3'], ['.', '..', '']],
    [['a.b.pdb', 'A.b-2.pdb', 'a.B-3.pdb'], ['a.b.pdb', 'A.b.pdb', 'a.B.pdb']],
    [['\u00e9.pdb', 'e\u0301-2.pdb'], ['\u00e9.pdb', 'e\u0301.pdb']],
  ]) assert.deepEqual(entryNames(wanted), expected, wanted.join(' '));
  for (const names of [['a.pdb', 'A.pdb'], ['../a.pdb'], ['a\\b.pdb'], ['a\nb.pdb'], ['..'], ['MemoDB//a.txt'], ['MemoDB/./a.txt'], ['MemoDB/a.txt', 'memodb/A.TXT']]) {
    await assert.rejects(zipBlob(names.map((name) => ({ name, blob: new Blob(['x']) }))), /unique, safe names/, names.join(' '));
  }
  // An export's memos sit in folders of the archive.
  const foldered = await zipBlob(['MemoDB/a.txt', 'MemoDB/Work/a.txt'].map((name) => ({ name, blob: new Blob(['x']) })));
  assert.ok(foldered.size > 0);
});
