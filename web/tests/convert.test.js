// Converting through the page's controls gives exactly kestrel's bytes, name and file name.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;

const date = '1700000000';
const binary = h.seededBytes(3000, 7);
const thirtyOne = 'abcdefghijklmnopqrstuvwxyz01234';
// Expected value first: the database name the page shows and kestrel is given, and the download's name.
const rows = [
  ['photo', 'photo.pdb', 'photo.jpg', binary, { mode: 'binary', date }],
  ['photo', 'photo.pdb', 'photo.jpg', binary, { mode: 'raw', date }],
  ['lines', 'lines.pdb', 'lines.txt', 'one\ntwo\n\nfour\n', { mode: 'text', date }],
  ['crlf', 'crlf.pdb', 'crlf.txt', 'one\r\ntwo\r\n\r\nfour', { mode: 'text', date }],
  ['cr', 'cr.pdb', 'cr.txt', 'one\rtwo\r\rfour\r', { mode: 'text', date }],
  ['lfcr', 'lfcr.pdb', 'lfcr.txt', 'one\n\rtwo\n\r\n\rfour', { mode: 'text', date }],
  ['mixed', 'mixed.pdb', 'mixed.txt', 'a\r\nb\n\rc\rd\n\ne\r\r\nf\n\n\rg', { mode: 'text', date }],
  ['zeros', 'zeros.pdb', 'zeros.txt', 'kept\0dropped\nsecond\0\0\n\0\nlast', { mode: 'text', date }],
  ['empty', 'empty.pdb', 'empty.txt', '', { mode: 'text', date }],
  ['empty', 'empty.pdb', 'empty.bin', '', { mode: 'binary', date }],
  ['empty', 'empty.pdb', 'empty.bin', '', { mode: 'raw', date }],
  [thirtyOne, 'given.pdb', 'given.txt', 'x\n', { mode: 'text', date, name: thirtyOne }],
  [thirtyOne, `${thirtyOne}5.pdb`, `${thirtyOne}5.txt`, 'x\n', { mode: 'text', date }],
  ['notes.v2', 'notes.v2.pdb', 'notes.v2.txt', 'a\n', { mode: 'text', date }],
  ['README', 'README.pdb', 'README', 'a\n', { mode: 'binary', date }],
  ['.profile', 'profile.pdb', '.profile', 'a\n', { mode: 'binary', date }],
  ['..', 'database.pdb', '...', 'a\n', { mode: 'binary', date }],
  ['Grüße €', 'umlaut.pdb', 'umlaut.txt', 'ä\n', { mode: 'text', date, name: 'Grüße €' }],
  ['flags', 'flags.pdb', 'flags.dat', binary, { mode: 'binary', date, backup: true, readOnly: true, type: 'DATA', creator: 'ab' }],
  ['ids', 'ids.pdb', 'ids.dat', binary, { mode: 'raw', date, type: '', creator: 'Four' }],
  ['late', 'late.pdb', 'late.txt', 'x\n', { mode: 'text', date: '4102444800' }],
  ['wrap', 'wrap.pdb', 'wrap.txt', 'x\n', { mode: 'text', date: '18446744073709551615' }],
];

for (const [expectedName, expectedFile, fileName, content, choices] of rows) {
  const label = `${choices.mode} ${JSON.stringify(fileName)} ${JSON.stringify(choices)}`;
  test(`converts ${label} as kestrel does`, { timeout: 30000 }, async () => {
    const caseDir = fs.mkdtempSync(path.join(dir, 'case-'));
    const input = path.join(caseDir, fileName);
    fs.writeFileSync(input, content);
    await h.choose(shared.page, choices);
    const shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
    assert.equal(shown.length, 1);
    assert.equal(shown[0].error, null);
    assert.equal(shown[0].databaseName, expectedName);
    assert.equal(shown[0].download, expectedFile);
    const got = await h.downloadBytes(shared.page, '#results li a[download]');
    assert.equal(got.name, expectedFile);
    const expected = h.kestrelDatabase(caseDir, input, { ...choices, expectedName });
    assert.equal(expected.message, undefined);
    assert.ok(got.bytes.equals(expected.bytes), `${got.bytes.length} bytes from the page, ${expected.bytes.length} from kestrel`);
  });
}

test('an empty date stamps the time of converting, all else as kestrel writes it', { timeout: 30000 }, async () => {
  const input = path.join(dir, 'now.txt');
  fs.writeFileSync(input, 'now\n');
  await h.choose(shared.page, { mode: 'text' });
  const before = Math.floor(Date.now() / 1000);
  await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
  const got = await h.downloadBytes(shared.page, '#results li a[download]');
  const after = Math.floor(Date.now() / 1000);
  const palm = got.bytes.readUInt32BE(36) - 2082844800;
  assert.ok(palm >= before && palm <= after, `${palm} not within ${before} to ${after}`);
  assert.equal(got.bytes.readUInt32BE(40), got.bytes.readUInt32BE(36));
  const expected = h.kestrelDatabase(dir, input, { mode: 'text', expectedName: 'now', date: String(palm) });
  assert.ok(got.bytes.equals(expected.bytes));
});

// Each choice the command line refuses, with its message beside every file and no download.
const refusals = [
  ['name of 32 bytes', { mode: 'text', date, name: `${thirtyOne}5` }],
  ['type of 5 bytes', { mode: 'binary', date, type: 'TYPES', expectedName: 'x' }],
  ['creator of 5 bytes', { mode: 'raw', date, creator: 'abcde', expectedName: 'x' }],
  ['date that is no number', { mode: 'binary', date: '17e8', expectedName: 'x' }],
  ['date past 64 bits', { mode: 'binary', date: '18446744073709551616', expectedName: 'x' }],
];
for (const [label, choices] of refusals) {
  test(`refuses a ${label} with the command line's words`, { timeout: 30000 }, async () => {
    const caseDir = fs.mkdtempSync(path.join(dir, 'refused-'));
    const inputs = ['x.txt', 'y.txt'].map((name) => path.join(caseDir, name));
    inputs.forEach((input) => fs.writeFileSync(input, 'line\n'));
    await h.choose(shared.page, choices);
    const shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', inputs));
    const expected = h.kestrelDatabase(caseDir, inputs[0], choices);
    assert.ok(expected.message, 'kestrel refuses it too');
    assert.deepEqual(shown.map((item) => [item.state, item.error, item.download]),
      inputs.map(() => ['failed', expected.message, null]));
  });
}

test('a name outside ASCII is warned about with what a device shows for it', { timeout: 30000 }, async () => {
  const input = path.join(dir, 'quotes.txt');
  fs.writeFileSync(input, 'x\n');
  for (const [shown, name] of [['â€œQuotesâ€\u009d', '“Quotes”'], ['GrÃ¼ÃŸe â‚¬', 'Grüße €'], [null, 'Plain ASCII']]) {
    await h.choose(shared.page, { mode: 'text', date, name });
    await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
    const warning = await shared.page.$('#results li .warning');
    if (shown === null) {
      assert.equal(warning, null);
    } else {
      assert.match(await warning.textContent(), new RegExp(`shows “${shown}”`));
    }
  }
});

test('two files of one batch that get the same database name are warned about', { timeout: 30000 }, async () => {
  const caseDir = fs.mkdtempSync(path.join(dir, 'clash-'));
  const inputs = ['notes.txt', 'notes.md', 'other.txt'].map((name) => path.join(caseDir, name));
  inputs.forEach((input) => fs.writeFileSync(input, 'line\n'));
  await h.choose(shared.page, { mode: 'text', date });
  const shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', inputs));
  assert.deepEqual(shown.map((item) => item.databaseName), ['notes', 'notes', 'other']);
  const warning = await shared.page.textContent('#batch-warning');
  assert.ok(await shared.page.isVisible('#batch-warning'));
  assert.match(warning, /notes\.txt, notes\.md all get the name “notes”/);
  assert.doesNotMatch(warning, /other\.txt/);

  await h.batch(shared.page, () => shared.page.setInputFiles('#files', inputs.slice(1)));
  assert.equal(await shared.page.isVisible('#batch-warning'), false);
});

test('"convert again" converts the last batch with the choices as they are now', { timeout: 30000 }, async () => {
  const input = path.join(dir, 'again.txt');
  fs.writeFileSync(input, 'a\r\nb\r\n');
  await h.choose(shared.page, { mode: 'text', date });
  await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
  await h.choose(shared.page, { mode: 'raw', date, name: 'Again' });
  await shared.page.focus('#again');
  await h.batch(shared.page, () => shared.page.keyboard.press('Enter'));
  const got = await h.downloadBytes(shared.page, '#results li a[download]');
  assert.ok(got.bytes.equals(h.kestrelDatabase(dir, input, { mode: 'raw', date, name: 'Again' }).bytes));
});
