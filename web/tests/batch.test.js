// A batch: names that clash are marked on both cards, a name typed on a card
// converts that file again, and "Download all" saves one zip of kestrel's databases.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;
const date = '1700000000';

// The archive's entries as Python's zipfile reads them, each written into out.
function unzip(file, out) {
  const script = 'import sys, zipfile, os\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'assert z.testzip() is None\n' +
    'for i in z.infolist():\n' +
    '    assert i.compress_type == zipfile.ZIP_STORED\n' +
    '    open(os.path.join(sys.argv[2], i.filename), "wb").write(z.read(i))\n' +
    '    print(i.filename)\n';
  const result = h.run('python3', ['-c', script, file, out]);
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.toString().trim().split('\n');
}

test('a batch renamed on its cards downloads as one zip of kestrel\'s databases', { timeout: 60000 }, async () => {
  const { page } = shared;
  const inputs = [['notes.txt', 'one\ntwo\n'], ['notes.md', '# Notes\nthree\n'], ['other.txt', 'four\n']]
    .map(([name, content]) => {
      const file = path.join(dir, name);
      fs.writeFileSync(file, content);
      return file;
    });
  await h.choose(page, { mode: 'text', date, type: 'DATA', creator: 'memo' });
  const shown = await h.batch(page, () => page.setInputFiles('#files', inputs));
  assert.deepEqual(shown.map((item) => item.databaseName), ['notes', 'notes', 'other']);
  const clashes = await page.$$eval('#results > li', (items) => items.map((item) => item.querySelector('.clash-warning')?.textContent ?? null));
  assert.deepEqual(clashes.map((said) => said && said.replace(/ A device.*/, '')), [
    'Same database name as notes.md: “notes”.', 'Same database name as notes.txt: “notes”.', null]);
  assert.ok(await page.isVisible('#batch-warning'));

  // The second card's own name converts that file again; the clash is gone from both cards.
  const field = await page.$$eval('#results > li .card-name input', (inputsShown) => inputsShown.map((input) => input.id));
  await page.fill(`#${field[1]}`, 'Notes (Markdown)');
  await page.press(`#${field[1]}`, 'Tab');
  await h.idle(page);
  const after = await page.$$eval('#results > li', (items) => items.map((item) => [item.dataset.state, item.dataset.databaseName]));
  assert.deepEqual(after,
    [['converted', 'notes'], ['converted', 'Notes (Markdown)'], ['converted', 'other']]);
  assert.equal(await page.$('#results .clash-warning'), null);
  assert.equal(await page.isVisible('#batch-warning'), false);

  const zip = await h.downloadBytes(page, '#download-all');
  assert.equal(zip.name, 'databases.zip');
  const file = path.join(dir, 'databases.zip');
  fs.writeFileSync(file, zip.bytes);
  const out = fs.mkdtempSync(path.join(dir, 'unzipped-'));
  const names = unzip(file, out);
  assert.deepEqual(names, ['notes.pdb', 'notes-2.pdb', 'other.pdb']);
  const expectedNames = ['notes', 'Notes (Markdown)', 'other'];
  for (const [k, entry] of names.entries()) {
    const expected = h.kestrelDatabase(dir, inputs[k], { mode: 'text', date, type: 'DATA', creator: 'memo', expectedName: expectedNames[k] });
    assert.ok(fs.readFileSync(path.join(out, entry)).equals(expected.bytes), entry);
  }
  const tested = h.run('unzip', ['-t', file]);
  assert.equal(tested.status, 0, tested.stdout.toString());
});

test('a name typed on a card that does not fit is marked there, and that file alone waits', { timeout: 30000 }, async () => {
  const { page } = shared;
  const inputs = ['a.txt', 'b.txt'].map((name) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, 'line\n');
    return file;
  });
  await h.choose(page, { mode: 'text', date });
  await h.batch(page, () => page.setInputFiles('#files', inputs));
  const field = await page.$eval('#results > li .card-name input', (input) => input.id);
  await page.fill(`#${field}`, 'x'.repeat(32));
  await page.press(`#${field}`, 'Tab');
  await h.idle(page);
  assert.equal(await page.getAttribute(`#${field}`, 'aria-invalid'), 'true');
  assert.equal(await page.getAttribute(`#${field}`, 'aria-describedby'), `${field}-error`);
  assert.equal(await page.textContent(`#${field}-error`), `${'x'.repeat(32)} is 32 bytes; a database name holds 31`);
  const states = await page.$$eval('#results > li', (items) => items.map((item) => [item.dataset.state, !!item.querySelector('a[download]')]));
  assert.deepEqual(states, [['failed', false], ['converted', true]]);
});

// What Python's zipfile reads as the archive's entry names; nothing is unpacked.
function entryNames(file) {
  const script = 'import sys, zipfile, json\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'assert z.testzip() is None\n' +
    'print(json.dumps([i.filename for i in z.infolist()]))\n';
  const result = h.run('python3', ['-c', script, file]);
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout.toString());
}

// Expected names first, then the files dropped on the page: each entry's name is its own
// without regard to case, and none climbs out of the directory it is unzipped in.
const zipNameRows = [
  [['a.pdb', 'a-2.pdb', 'a-2-2.pdb'], ['a.txt', 'a.md', 'a-2.txt']],
  [['a.pdb', 'a-2.pdb', 'a-3.pdb'], ['a.txt', 'a-2.txt', 'a.md']],
  [['Notes.pdb', 'notes-2.pdb', 'NOTES-3.pdb'], ['Notes.txt', 'notes.txt', 'NOTES.md']],
  [['x_.._.._evil.pdb', 'x_.._.._evil-2.pdb'], ['x\\..\\..\\evil.txt', 'x/../\\../evil.txt']],
  [['database.pdb', 'a_b.pdb', 'a_b-2.pdb', 'a_[31m.pdb'], ['..', 'a\u009bb.txt', 'a\u0007\u007fb.txt', 'a\u001b[31m.txt']],
];

for (const [k, [expected, names]] of zipNameRows.entries()) {
  test(`"Download all" names its entries ${expected.join(', ')} and the cards say so`, { timeout: 60000 }, async () => {
    const { page } = shared;
    await h.choose(page, { mode: 'binary', date });
    const shown = await h.batch(page, () =>
      h.dropFiles(page, '#drop', names.map((name) => ({ name, bytes: Buffer.from(`${name}\n`) }))));
    assert.deepEqual(shown.map((item) => [item.file, item.state]), names.map((name) => [name, 'converted']));
    assert.deepEqual(shown.map((item) => item.download), expected);
    const labels = await page.$$eval('#results > li a[download]', (links) => links.map((link) => link.textContent));
    assert.deepEqual(labels, expected.map((name) => `Download ${name}`));
    const zip = await h.downloadBytes(page, '#download-all');
    const file = path.join(dir, `names-${k}.zip`);
    fs.writeFileSync(file, zip.bytes);
    assert.deepEqual(entryNames(file), expected);
  });
}
