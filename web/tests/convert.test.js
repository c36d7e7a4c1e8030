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

// Each field that does not fit, with its message at the field (expected first),
// for a value kestrel refuses too; the results shown go out of date, and come
// back once the field fits again.
const umlauts = 'ÄÖÜäöüßÄÖÜäöüßÄÖ';
const fieldErrors = [
  ['Ærø1 is 6 bytes in UTF-8; a type holds 4', 'type', { mode: 'binary', date, type: 'Ærø1' }],
  ['TYPES is 5 bytes; a type holds 4', 'type', { mode: 'raw', date, type: 'TYPES' }],
  ['abcde is 5 bytes; a creator holds 4', 'creator', { mode: 'text', date, creator: 'abcde' }],
  [`${thirtyOne}5 is 32 bytes; a database name holds 31`, 'name', { mode: 'text', date, name: `${thirtyOne}5` }],
  [`${umlauts} is 32 bytes in UTF-8; a database name holds 31`, 'name', { mode: 'binary', date, name: umlauts }],
  [`${umlauts}ÄÖÜäöüßÄÖÜäöüßÄÖ is 32 bytes in Windows-1252; a database name holds 31`, 'name',
    { mode: 'text', date, name: umlauts + umlauts, characters: true }],
  ['17e8 is not a number of seconds: give whole seconds since 1970 in digits (1700000000 is November 2023), ' +
    'or leave the field empty for the time of converting', 'date', { mode: 'binary', date: '17e8' }],
  ['18446744073709551616 is past the largest date the field takes, 18446744073709551615 seconds', 'date',
    { mode: 'binary', date: '18446744073709551616' }],
];
for (const [expected, field, choices] of fieldErrors) {
  test(`a ${field} that does not fit is marked at the field: ${JSON.stringify(choices[field])}`, { timeout: 30000 }, async () => {
    const { page } = shared;
    const caseDir = fs.mkdtempSync(path.join(dir, 'refused-'));
    const inputs = ['x.txt', 'y.txt'].map((name) => path.join(caseDir, name));
    inputs.forEach((input) => fs.writeFileSync(input, 'line\n'));
    await h.choose(page, { mode: choices.mode, date });
    await h.batch(page, () => page.setInputFiles('#files', inputs));
    await h.choose(page, choices);
    assert.equal(await page.getAttribute(`#${field}`, 'aria-invalid'), 'true');
    assert.match(await page.getAttribute(`#${field}`, 'aria-describedby'), new RegExp(`\\b${field}-error\\b`));
    assert.equal(await page.textContent(`#${field}-error`), expected);
    assert.ok(await page.isVisible(`#${field}-error`));
    const shown = await page.$$eval('#results > li', (items) => items.map((item) => [item.dataset.state, item.querySelector('a[download]')]));
    assert.deepEqual(shown, [['stale', null], ['stale', null]]);
    if (!choices.characters) {
      const expectedName = choices.name ?? 'x';
      assert.ok(h.kestrelDatabase(caseDir, inputs[0], { ...choices, expectedName }).message, 'kestrel refuses it too');
    }
    // Set right, the field is no longer marked and the files are converted with what it says.
    await h.choose(page, { mode: choices.mode, date });
    assert.equal(await page.getAttribute(`#${field}`, 'aria-invalid'), null);
    assert.equal(await page.isVisible(`#${field}-error`), false);
    const again = await page.$$eval('#results > li', (items) => items.map((item) => item.dataset.state));
    assert.deepEqual(again, ['converted', 'converted']);
  });
}

test('a name of 16 umlauts fits once its characters are converted: 16 bytes on the device', { timeout: 30000 }, async () => {
  const input = path.join(dir, 'umlauts.txt');
  fs.writeFileSync(input, 'line\n');
  await h.choose(shared.page, { mode: 'text', date, name: umlauts, characters: true });
  const shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
  assert.deepEqual(shown.map((item) => [item.state, item.databaseName]), [['converted', umlauts]]);
  const got = await h.downloadBytes(shared.page, '#results li a[download]');
  assert.equal(got.bytes.subarray(0, 17).toString('latin1'), `${umlauts}\0`);
});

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

test('"convert again" converts the chosen files with the choices as they are now', { timeout: 30000 }, async () => {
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
