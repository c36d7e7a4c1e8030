// The page's eBooks: every book it makes reads back as its text through palm-pdb's Doc reader and kestrel-dump.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { PalmDoc } = require('palm-pdb');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;
const date = '1700000000';

/// The text of a book as palm-pdb's Doc reader gives it, and kestrel-dump's --text of it in bytes.
function readBook(bytes, caseDir) {
  const doc = new PalmDoc();
  doc.deserialize(bytes);
  const file = path.join(caseDir, 'book.pdb');
  fs.writeFileSync(file, bytes);
  const dumped = h.run(h.kestrelDump, ['--text', file]);
  assert.equal(dumped.status, 0, dumped.stderr);
  const checked = h.run(h.kestrelDump, ['--check', file]);
  assert.equal(checked.stdout.toString(), '', 'kestrel-dump --check finds nothing');
  assert.equal(checked.status, 0);
  return { text: doc.text, name: doc.name, bytes: dumped.stdout };
}

/// The page set to make eBooks, with its characters converted or kept.
async function chooseBook(page, { characters = true, type = 'TEXt', creator = 'REAd', name = '' } = {}) {
  await page.check('#mode-book');
  await page.setChecked('#characters', characters);
  await page.fill('#name', name);
  await page.fill('#type', type);
  await page.fill('#creator', creator);
  await page.fill('#date', date);
  await page.focus('#mode-book');
  await h.idle(page);
}

// Windows-1252 from 0x80 to 0x9F, where it differs from Latin-1; the five bytes it leaves undefined stay as they are.
const high = '€\x81‚ƒ„…†‡ˆ‰Š‹Œ\x8dŽ\x8f\x90‘’“”•–—˜™š›œ\x9džŸ';
const fromCp1252 = (bytes) => [...bytes].map((byte) => (byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : String.fromCharCode(byte))).join('');
const toCp1252 = (text) => Buffer.from([...text].map((c) => (high.includes(c) ? 0x80 + high.indexOf(c) : c.charCodeAt(0))));

const english = (size) => {
  const words = ['the', 'book', 'of', 'a', 'reader', 'on', 'the', 'device', 'is', 'text', 'and', 'more', 'text'];
  let text = '';
  for (let k = 0; text.length < size; k++) text += words[(k * 7) % words.length] + (k % 11 === 10 ? '.\r\n' : ' ');
  return text.slice(0, size);
};
const lfEnglish = (size) => english(2 * size).replace(/\r\n/g, '\n').slice(0, size);

// Expected value first: the text the book holds, as the device shows it, then what the file holds.
const rows = [
  ['one\ntwo\n\nfour\n', 'lf.txt', 'one\ntwo\n\nfour\n', {}],
  ['one\ntwo\n\nfour', 'crlf.txt', 'one\r\ntwo\r\n\r\nfour', {}],
  ['one\ntwo\n\nfour\n', 'cr.txt', 'one\rtwo\r\rfour\r', {}],
  ['one\ntwo\n\nfour', 'lfcr.txt', 'one\n\rtwo\n\r\n\rfour', {}],
  ['a\nb\nc\nd\n\ne\n\nf\n\ng', 'mixed.txt', 'a\r\nb\n\rc\rd\n\ne\r\r\nf\n\n\rg', {}],
  ['', 'empty.txt', '', {}],
  ['Grüße, café — “quoted” €5\n', 'utf8.txt', 'Grüße, café — “quoted” €5\r\n', {}],
  ['Grüße, café\n', 'utf16.txt', Buffer.concat([Buffer.from([0xFF, 0xFE]), Buffer.from('Grüße, café\r\n', 'utf16le')]), {}],
  [fromCp1252(Buffer.from('Grüße\n')), 'kept.txt', 'Grüße\n', { characters: false }],
  [lfEnglish(4096), 'exact.txt', lfEnglish(4096), {}],
  [lfEnglish(4097), 'one-more.txt', lfEnglish(4097), {}],
  [english(300000).replace(/\r\n/g, '\n'), 'large.txt', english(300000), {}],
];

for (const [expected, fileName, content, options] of rows) {
  test(`the book of ${fileName} reads back as its text`, { timeout: 60000 }, async () => {
    const caseDir = fs.mkdtempSync(path.join(dir, 'case-'));
    const input = path.join(caseDir, fileName);
    fs.writeFileSync(input, content);
    await chooseBook(shared.page, options);
    const shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
    assert.equal(shown.length, 1);
    assert.equal(shown[0].error, null);
    const stem = fileName.replace(/\.txt$/, '');
    assert.equal(shown[0].databaseName, stem);
    const got = await h.downloadBytes(shared.page, '#results li a[download]');
    assert.equal(got.name, `${stem}.pdb`);
    assert.equal(got.bytes.subarray(60, 68).toString('latin1'), 'TEXtREAd');
    // Record 0: compression 2, the text's length, its record count, records of 4096, reading position 0.
    const zero = got.bytes.readUInt32BE(78);
    const expectedBytes = toCp1252(expected);
    const header = got.bytes.subarray(zero, zero + 16);
    const records = got.bytes.readUInt16BE(76);
    assert.equal((records > 1 ? got.bytes.readUInt32BE(78 + 8) : got.bytes.length) - zero, 16);
    assert.deepEqual([header.readUInt16BE(0), header.readUInt32BE(4), header.readUInt16BE(8), header.readUInt16BE(10),
      header.readUInt32BE(12)], [2, expectedBytes.length, Math.ceil(expectedBytes.length / 4096), 4096, 0]);
    assert.equal(got.bytes.readUInt16BE(76), 1 + Math.ceil(expectedBytes.length / 4096), 'no record after the text');
    const book = readBook(got.bytes, caseDir);
    assert.ok(book.bytes.equals(expectedBytes), `${book.bytes.length} bytes of text, ${expectedBytes.length} expected`);
    assert.equal(book.text, fromCp1252(expectedBytes));
    assert.equal(book.name, stem);
  });
}

test('a large text shrinks to about half', { timeout: 60000 }, async () => {
  const input = path.join(dir, 'half.txt');
  fs.writeFileSync(input, english(200000));
  await chooseBook(shared.page);
  await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
  const got = await h.downloadBytes(shared.page, '#results li a[download]');
  assert.ok(got.bytes.length < 200000 * 0.55, `${got.bytes.length} bytes`);
});

test('choosing an eBook shows TEXt and REAd, keeps what the person types, and warns of it', { timeout: 60000 }, async () => {
  const { page } = shared;
  await h.choose(page, { mode: 'text', type: 'Kstr', creator: 'Kstr', date });
  await page.check('#mode-book');
  await h.idle(page);
  assert.equal(await page.inputValue('#type'), 'TEXt');
  assert.equal(await page.inputValue('#creator'), 'REAd');
  assert.equal(await page.isVisible('#characters-set'), true, 'the characters are offered as for text');
  await page.check('#mode-text');
  await h.idle(page);
  assert.equal(await page.inputValue('#type'), 'Kstr', 'leaving the eBook gives the fields back');
  assert.equal(await page.inputValue('#creator'), 'Kstr');

  await chooseBook(page, { type: 'Kstr', creator: 'TlDc' });
  const input = path.join(dir, 'own.txt');
  fs.writeFileSync(input, 'mine\n');
  await h.batch(page, () => page.setInputFiles('#files', input));
  assert.equal(await page.inputValue('#type'), 'Kstr');
  const warnings = await page.$$eval('#results li .notes li[data-kind=doc-ids]', (items) => items.map((item) => item.textContent));
  assert.equal(warnings.length, 1);
  assert.match(warnings[0], /^Doc readers look for type TEXt and creator REAd; with type “Kstr” and creator “TlDc”/);
  const got = await h.downloadBytes(page, '#results li a[download]');
  assert.equal(got.bytes.subarray(60, 68).toString('latin1'), 'KstrTlDc');

  await chooseBook(page);
  await h.batch(page, () => page.setInputFiles('#files', input));
  assert.equal(await page.$$eval('#results li .notes li[data-kind=doc-ids]', (items) => items.length), 0);
});

test('the inspector shows a book and unpacks its text', { timeout: 60000 }, async () => {
  const { page } = shared;
  const input = path.join(dir, 'inspected.txt');
  const text = `${english(9000).replace(/\r\n/g, '\n')}\nthe end\n`;
  fs.writeFileSync(input, text);
  await chooseBook(page);
  await h.batch(page, () => page.setInputFiles('#files', input));
  const got = await h.downloadBytes(page, '#results li a[download]');
  const book = path.join(dir, 'inspected.pdb');
  fs.writeFileSync(book, got.bytes);
  await page.setInputFiles('#inspect-file', book);
  await page.waitForSelector('#inspection[data-state=clean]');
  const fields = await page.$$eval('#inspection table.doc-fields tr', (rows) =>
    rows.map((row) => [row.querySelector('th').textContent, row.querySelector('td').textContent]));
  assert.deepEqual(fields, [['Compression', '2 (Doc compression)'], ['Text length', `${text.length} bytes`],
    ['Text records', '3'], ['Record size', '4096'], ['Reading position', '0'],
    ['Text held', `${text.length} bytes in 3 records`], ['After the text', '0 records']]);
  const buttons = await page.$$eval('#inspection .unpack button', (list) => list.map((button) => button.textContent));
  assert.ok(buttons.includes('Unpack the book\'s text'), buttons.join(' | '));
  const [event] = await Promise.all([page.waitForEvent('download'),
    page.click('#inspection .unpack button[data-mode=text]')]);
  assert.equal(event.suggestedFilename(), 'inspected.txt');
  assert.equal(fs.readFileSync(await event.path()).toString('latin1'), text);
  assert.match(await page.textContent('#inspection .unpack-message'), /^Unpacked the book's text as inspected\.txt\.$/);
});

test('a text database of type TEXt is no book, and the inspector says a Doc reader refuses it', { timeout: 60000 }, async () => {
  const { page } = shared;
  const input = path.join(dir, 'lines.txt');
  fs.writeFileSync(input, 'once upon a time\nthe end\n');
  await h.choose(page, { mode: 'text', type: 'TEXt', creator: 'REAd', date });
  await h.batch(page, () => page.setInputFiles('#files', input));
  const got = await h.downloadBytes(page, '#results li a[download]');
  const database = path.join(dir, 'lines.pdb');
  fs.writeFileSync(database, got.bytes);
  await page.setInputFiles('#inspect-file', database);
  await page.waitForSelector('#inspection[data-state=problems]');
  assert.equal(await page.$$eval('#inspection table.doc-fields', (tables) => tables.length), 0);
  const findings = await page.$$eval('#inspection .findings li', (items) => items.map((item) => item.textContent));
  assert.deepEqual(findings, ['lines.pdb: type TEXt is what Doc readers open, but record 0 is no Doc header: its compression ' +
    'field reads 28526, not 1 or 2, and a Doc reader will refuse it; make an eBook of the text above, with ' +
    '“eBook (Doc): to read on the device”']);
});
