// Characters for the device: with the box ticked a UTF-8 or UTF-16 text gives
// what iconv's transliteration piped into kestrel gives; without it, kestrel's
// own bytes. And each warning a database gets when it is made.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;

const date = '1700000000';
// Beyond ASCII, inside Windows-1252 and outside it: a Cyrillic letter and an emoji have nothing on the device.
const words = 'Grüße, €5 “quoted” – naïve ő ł → Ж 😀\r\nzweite Zeile…\n\nlast';

function utf16(textValue, little, mark) {
  const units = Buffer.from((mark ? '\ufeff' : '') + textValue, 'utf16le');
  if (!little) for (let k = 0; k < units.length; k += 2) [units[k], units[k + 1]] = [units[k + 1], units[k]];
  return units;
}

// What the box ticked must give: iconv under C.UTF-8, piped into kestrel -a -n NAME /dev/stdin.
function iconvKestrel(name) {
  const plain = path.join(dir, 'plain-utf8.txt');
  fs.writeFileSync(plain, words);
  const out = path.join(dir, `${name}-iconv.pdb`);
  const result = h.run('sh', ['-c', `LC_ALL=C.UTF-8 iconv -f UTF-8 -t CP1252//TRANSLIT "$1" | "$2" -a -n "$3" /dev/stdin "$4"`,
    'sh', plain, h.kestrel, name, out], { env: { ...process.env, SOURCE_DATE_EPOCH: date } });
  assert.equal(result.status, 0, result.stderr);
  return fs.readFileSync(out);
}

// Expected first: the form the card names; then the file and its bytes.
const texts = [
  ['UTF-8', 'utf8.txt', Buffer.from(words)],
  ['UTF-8', 'utf8-mark.txt', Buffer.concat([Buffer.from([0xEF, 0xBB, 0xBF]), Buffer.from(words)])],
  ['UTF-16 (little-endian)', 'utf16le.txt', utf16(words, true, true)],
  ['UTF-16 (big-endian)', 'utf16be.txt', utf16(words, false, true)],
  ['UTF-16 (little-endian)', 'notepad.txt', utf16(words, true, false)],
];
for (const [form, name, bytes] of texts) {
  test(`${name}: converted, it is what iconv gives kestrel; kept, it is kestrel's own`, { timeout: 30000 }, async () => {
    const { page } = shared;
    const input = path.join(dir, name);
    fs.writeFileSync(input, bytes);
    const stem = name.replace(/\.txt$/, '');
    await h.choose(page, { mode: 'text', date, characters: true });
    await h.batch(page, () => page.setInputFiles('#files', input));
    const converted = await h.downloadBytes(page, '#results li a[download]');
    assert.ok(converted.bytes.equals(iconvKestrel(stem)), 'converted');
    assert.equal(await page.textContent('#results li .note'), `Characters converted from ${form} to Windows-1252.`);
    assert.equal(await page.textContent('#results li [data-kind=replaced]'), `2 characters of this ${form} text have ` +
      'nothing like them on the device and became “?”: “Ж” (U+0416), “😀” (U+1F600). Change them in the text if they matter.');
    assert.match(await page.textContent('#characters-applies'), new RegExp(`^Applies to ${name.replace('.', '\\.')} \\(${form.replace(/[()]/g, '\\$&')}\\)\\.$`));

    // Unticked after choosing: the file is converted again at once, into kestrel's bytes, with the warning.
    await page.setChecked('#characters', false);
    await h.idle(page);
    const kept = await h.downloadBytes(page, '#results li a[download]');
    assert.ok(kept.bytes.equals(h.kestrelDatabase(dir, input, { mode: 'text', date, expectedName: stem }).bytes), 'kept');
    const warning = await page.textContent('#results li [data-kind^=utf]');
    assert.match(warning, form === 'UTF-8' ? /^This text is UTF-8: a device shows/ : new RegExp(`^This text is ${form.replace(/[()]/g, '\\$&')}: every line is cut`));
    assert.match(warning, /Tick “Convert characters to the device's \(Windows-1252\)” above\.$/);
  });
}

test('a text in neither form keeps its bytes, ticked or not, and is not said to be converted', { timeout: 30000 }, async () => {
  const { page } = shared;
  const input = path.join(dir, 'ansi.txt');
  fs.writeFileSync(input, Buffer.from('caf\xe9 \x93quoted\x94 \x80 5\r\n', 'latin1'));
  await h.choose(page, { mode: 'text', date, characters: true });
  await h.batch(page, () => page.setInputFiles('#files', input));
  const got = await h.downloadBytes(page, '#results li a[download]');
  assert.ok(got.bytes.equals(h.kestrelDatabase(dir, input, { mode: 'text', date, expectedName: 'ansi' }).bytes));
  assert.equal(await page.$('#results li .note'), null);
  assert.equal(await page.$('#results li .notes'), null);
  assert.match(await page.textContent('#characters-applies'), /their bytes are kept as they are/);
});

// Expected first: the kinds of warning the card shows, for a file and the settings.
const big = (count) => h.seededBytes(count, count);
const warnings = [
  [['record-large'], 'large.bin', big(65533), { mode: 'binary' }],
  [[], 'fits.bin', big(65532), { mode: 'binary' }],
  [['record-large'], 'large.raw', big(65537), { mode: 'raw' }],
  [[], 'fits.raw', big(65536), { mode: 'raw' }],
  [['record-large'], 'long-line.txt', 'short\n' + 'y'.repeat(65536) + '\n', { mode: 'text' }],
  [[], 'longest-line.txt', 'y'.repeat(65535) + '\n', { mode: 'text' }],
  [['utf8'], 'utf8.txt', 'Grüße\n', { mode: 'text' }],
  [['utf16'], 'utf16.txt', utf16('Hello\r\nWorld\r\n', true, false), { mode: 'text' }],
  [['replaced'], 'cyrillic.txt', 'Жук\n', { mode: 'text', characters: true }],
  [['name'], 'name.bin', 'x', { mode: 'binary', name: 'Grüße' }],
  [['utf8', 'name'], 'both.txt', 'Grüße\n', { mode: 'text', name: 'Grüße' }],
  [[], 'converted-name.txt', 'plain\n', { mode: 'text', name: 'Grüße', characters: true }],
];
for (const [expected, name, content, settings] of warnings) {
  test(`${name} ${JSON.stringify(settings)} is warned of: ${expected.join(', ') || 'nothing'}`, { timeout: 30000 }, async () => {
    const { page } = shared;
    const input = path.join(dir, name);
    fs.writeFileSync(input, content);
    await h.choose(page, { ...settings, date });
    await h.batch(page, () => page.setInputFiles('#files', input));
    const kinds = await page.$$eval('#results li .notes li', (items) => items.map((item) => item.dataset.kind));
    assert.deepEqual(kinds, expected);
    if (expected.includes('record-large')) {
      assert.match(await page.textContent('#results li [data-kind=record-large]'),
        /over the 64 KB \(65,536 bytes\) a device installs: HotSync and most applications refuse such a record\./);
    }
  });
}
