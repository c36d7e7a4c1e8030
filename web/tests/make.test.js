// The page's eBooks and memos are kestrel-make's bytes: books read back by palm-pdb's Doc class, memos by its memo class.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { PalmDoc, MemoDatabase } = require('palm-pdb');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;
const date = '1700000000';

/// kestrel-make's output for the arguments, run in the case's directory.
function made(caseDir, args, output) {
  fs.rmSync(path.join(caseDir, output), { force: true });
  const result = h.run(h.kestrelMake, args, { cwd: caseDir, env: { ...process.env, SOURCE_DATE_EPOCH: date } });
  assert.ok(result.status <= 1, result.stderr);
  return fs.readFileSync(path.join(caseDir, output));
}

async function chooseBook(page, { characters = true, paragraphs = false } = {}) {
  await page.check('#mode-book');
  await page.setChecked('#characters', characters);
  await page.setChecked('#paragraphs', paragraphs);
  await page.fill('#name', '');
  await page.fill('#date', date);
  await page.focus('#mode-book');
  await h.idle(page);
}

const wrapped = [
  'A Tale', '',
  'It was the best of times, it was the worst of times, it was the age',
  'of wisdom, it was the age of foolishness, it was the epoch of belief,',
  'it was the epoch of incredulity, it was the season of Light, it was',
  'the season of Darkness.', '', '',
  'There were a king with a large jaw and a queen with a plain face, on',
  'the throne of England; there were a king with a large jaw and a queen',
  'with a fair face, on the throne of France.', '',
].join('\r\n');

// Windows-1252 from 0x80 to 0x9F, where it differs from Latin-1; the five bytes it leaves undefined stay as they are.
const high = '€\x81‚ƒ„…†‡ˆ‰Š‹Œ\x8dŽ\x8f\x90‘’“”•–—˜™š›œ\x9džŸ';
const fromCp1252 = (bytes) => [...bytes].map((byte) => (byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : String.fromCharCode(byte))).join('');

const e31 = 'é'.repeat(31);
// Expected value first: the book's name on the device, then the file, its bytes and the page's settings.
const bookRows = [
  ['notes', 'notes.txt', 'one\ntwo\n', {}, []],
  ['Café “quoted”', 'Café “quoted”.txt', 'Grüße, café — “quoted” €5\r\n', {}, []],
  ['ansi', 'ansi.txt', Buffer.from('Gr\xfc\xdfe\r\n', 'latin1'), {}, []],
  ['kept', 'kept.txt', 'Grüße\n', { characters: false }, ['--keep-characters']],
  [e31, `${e31}é.txt`, 'cut at 31 bytes of the device\n', {}, []],
  ['wrapped', 'wrapped.txt', wrapped, { paragraphs: true }, ['--paragraphs']],
  ['wrapped', 'wrapped.txt', wrapped, {}, []],
];

for (const [name, fileName, content, options, args] of bookRows) {
  test(`the page's book of ${fileName} ${args.join(' ')} is kestrel-make's`, { timeout: 60000 }, async () => {
    const caseDir = fs.mkdtempSync(path.join(dir, 'book-'));
    const input = path.join(caseDir, fileName);
    fs.writeFileSync(input, content);
    await chooseBook(shared.page, options);
    const shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
    assert.equal(shown[0].error, null);
    const got = await h.downloadBytes(shared.page, '#results li a[download]');
    const stem = fileName.replace(/\.txt$/, '');
    const expected = made(caseDir, ['book', ...args, fileName], `${stem}.pdb`);
    assert.ok(got.bytes.equals(expected), `${got.bytes.length} bytes from the page, ${expected.length} from kestrel-make`);
    const doc = new PalmDoc();
    doc.deserialize(got.bytes);
    const dumped = h.run(h.kestrelDump, ['--text', path.join(caseDir, `${stem}.pdb`)]);
    assert.equal(doc.text, fromCp1252(dumped.stdout));
    assert.equal(Buffer.from(doc.name, 'latin1').length <= 31 || options.characters === false, true);
    // A wrapped text left as it is gets a note saying the box would help.
    const wrappedNotes = await shared.page.$$eval('#results li .notes li[data-kind=wrapped]', (items) => items.length);
    assert.equal(wrappedNotes, fileName === 'wrapped.txt' && !options.paragraphs ? 1 : 0);
    if (options.paragraphs) assert.match(doc.text, /it was the age of wisdom, it was/);
    if (name === e31) assert.equal(Buffer.from(got.bytes.subarray(0, 32)).indexOf(0), 31);
  });
}

test('a folder of texts becomes kestrel-make\'s MemoDB, categories from its sub-folders', { timeout: 60000 }, async () => {
  const { page } = shared;
  const caseDir = fs.mkdtempSync(path.join(dir, 'memos-'));
  const notes = path.join(caseDir, 'notes');
  for (const sub of ['Home', 'Work', 'Ideen für dich']) fs.mkdirSync(path.join(notes, sub), { recursive: true });
  fs.writeFileSync(path.join(notes, 'Home', 'shop.txt'), 'Shopping\r\nmilk\r\n');
  fs.writeFileSync(path.join(notes, 'Work', 'meet.txt'), 'Meeting\nat 10\n');
  fs.writeFileSync(path.join(notes, 'Ideen für dich', 'idee.txt'), 'Grüße — “quoted”\n');
  fs.writeFileSync(path.join(notes, 'Home.txt'), 'A file beside the folder of its name\n');
  fs.writeFileSync(path.join(notes, 'loose.txt'), 'Loose\n');
  fs.writeFileSync(path.join(notes, 'ansi.txt'), Buffer.from('Gr\xfc\xdfe\n', 'latin1'));
  fs.writeFileSync(path.join(notes, 'empty.txt'), '');
  fs.writeFileSync(path.join(notes, '.hidden'), 'never\n');
  await page.check('#mode-memos');
  await page.setChecked('#characters', true);
  await page.fill('#name', '');
  await page.fill('#date', date);
  await page.focus('#mode-memos');
  await h.idle(page);
  assert.equal(await page.inputValue('#type'), 'DATA');
  assert.equal(await page.inputValue('#creator'), 'memo');
  const shown = await h.batch(page, () => page.setInputFiles('#folder', notes));
  assert.deepEqual(shown.map((item) => [item.state, item.download, item.error]), [['converted', 'MemoDB.pdb', null]]);
  const notesShown = await page.$$eval('#results li .notes li', (items) => items.map((item) => [item.dataset.kind, item.textContent]));
  assert.deepEqual(notesShown.map(([kind]) => kind), ['empty', 'replaces']);
  assert.match(notesShown[1][1], /^Installing MemoDB\.pdb replaces every memo of Memo Pad on the device/);
  const got = await h.downloadBytes(page, '#results li a[download]');
  const expected = made(caseDir, ['memos', 'notes'], 'MemoDB.pdb');
  assert.ok(got.bytes.equals(expected), `${got.bytes.length} bytes from the page, ${expected.length} from kestrel-make`);

  const memos = MemoDatabase.from(got.bytes);
  const labels = memos.appInfo.categories.map((category) => category.label);
  assert.deepEqual(labels.slice(0, 4), ['Unfiled', 'Home', 'Ideen für dich', 'Work']);
  const byText = memos.records.map((record) => [memos.appInfo.getCategory(record.entry.attributes.category)?.label ?? null, record.value]);
  assert.deepEqual(byText, [
    ['Home', 'Shopping\nmilk'],
    ['Unfiled', 'A file beside the folder of its name'],
    ['Ideen für dich', 'Grüße — “quoted”'],
    ['Work', 'Meeting\nat 10'],
    ['Unfiled', 'Grüße'],
    ['Unfiled', 'Loose'],
  ]);
  const dumped = h.run(h.kestrelDump, ['--check', path.join(caseDir, 'MemoDB.pdb')]);
  assert.equal(dumped.status, 0, dumped.stdout.toString());
  await page.check('#mode-text');
  await h.idle(page);
  assert.equal(await page.inputValue('#type'), 'Kstr', 'leaving memos gives the fields back');
});

test('a memo past 4096 bytes is refused by name, as kestrel-make refuses it', { timeout: 60000 }, async () => {
  const { page } = shared;
  const caseDir = fs.mkdtempSync(path.join(dir, 'long-'));
  const input = path.join(caseDir, 'long.txt');
  fs.writeFileSync(input, `Long\n${'x'.repeat(4091)}\n`);
  await page.check('#mode-memos');
  await page.focus('#mode-memos');
  await h.idle(page);
  const shown = await h.batch(page, () => page.setInputFiles('#files', input));
  assert.equal(shown[0].state, 'failed');
  const refused = h.run(h.kestrelMake, ['memos', 'long.txt'], { cwd: caseDir });
  assert.equal(refused.status, 2);
  assert.equal(shown[0].error, `Nothing is made: ${refused.stderr.trim().replace(/^kestrel-make: /, '')}`);
  assert.equal(fs.existsSync(path.join(caseDir, 'MemoDB.pdb')), false);
});
