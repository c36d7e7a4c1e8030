// Looking inside databases and unpacking them shows and writes what kestrel-dump does.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;

function made(name, args, content) {
  const input = path.join(dir, `${name}.in`);
  fs.writeFileSync(input, content);
  const result = h.run(h.kestrel, [...args, input, path.join(dir, name)], { env: { ...process.env, SOURCE_DATE_EPOCH: '1700000000' } });
  assert.equal(result.status, 0, result.stderr);
  return fs.readFileSync(path.join(dir, name));
}

const text = made('notes.pdb', ['-a', '-n', 'Notes', '-b'], 'Buy bread\r\nCall Anna at ten\r\n\r\nfin');
const binary = made('photo.pdb', ['-n', 'Photo', '-t', 'Imag', '-c', 'View'], h.seededBytes(70000, 11));
const raw = made('raw.pdb', ['-w'], h.seededBytes(300, 5));
const utf8 = made('utf8.pdb', ['-a'], 'Grüße aus Köln\nzweite Zeile\n');
// What the page says follows kestrel-dump: clean where --check finds nothing,
// problems where it finds some, failed where it sees no database at all.
const rows = [
  ['notes.pdb', text],
  ['photo.pdb', binary],
  ['raw.pdb', raw],
  ['utf8.pdb', utf8],
  ['cut-list.pdb', text.subarray(0, 90)],
  ['cut-record.pdb', binary.subarray(0, 5000)],
  ['random.pdb', h.seededBytes(400, 2026)],
  ['tiny.pdb', h.seededBytes(40, 9)],
];

for (const [name, bytes] of rows) {
  test(`inspecting ${name} shows and checks what kestrel-dump does, and unpacks in each mode`, { timeout: 30000 }, async () => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    const { page } = shared.session;
    await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
    await page.setInputFiles('#inspect-file', file);
    await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
    const state = await page.getAttribute('#inspection', 'data-state');
    const shown = h.run(h.kestrelDump, [name], { cwd: dir });
    // Bytes kestrel-dump sees no database in: said once, in plain words first, and nothing of them shown.
    const refused = shown.status !== 0;
    if (refused) {
      assert.equal(shown.status, 2);
      assert.match(shown.stderr, /: not a database: /);
      assert.equal(state, 'failed');
      assert.equal(await page.textContent('#inspection p.error'), 'This is not a Palm database.');
      const why = shown.stderr.trim().replace(/^.*?: not a database: /, '').replace(/\.$/, '');
      assert.equal(await page.textContent('#inspection p.detail'), `kestrel-dump would say of ${name}: ${why.charAt(0).toUpperCase()}${why.slice(1)}.`);
      const said = await page.textContent('#inspection');
      assert.equal(said.match(/not a (Palm )?database/gi).length, 1, said);
      for (const part of ['button', '.picture', 'table', 'pre.dump-text', '.findings']) {
        assert.equal(await page.$(`#inspection ${part}`), null, `${part} shown for bytes that are no database`);
      }
      return;
    }
    assert.equal(await page.textContent('#inspection pre.dump-text'), shown.stdout.toString());
    for (const as of ['', 'binary', 'raw', 'text']) {
      if (as !== '') {
        await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
        await page.selectOption('#check-as', as);
        await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
      }
      const checked = h.run(h.kestrelDump, ['--check', ...(as ? [`--${as}`] : []), name], { cwd: dir });
      assert.equal(await page.getAttribute('#inspection', 'data-state'), checked.status === 0 ? 'clean' : 'problems', `--check ${as}`);
      const findings = await page.$$eval('#inspection .findings li', (items) => items.map((item) => item.textContent));
      // The advice on characters is the page's own; every other finding is kestrel-dump's, word for word.
      const expected = checked.stdout.toString().split('\n').filter((line) => line !== '');
      const advice = '; unpack it as lines and convert it above, with Text and “Convert characters to the device\'s (Windows-1252)” ticked';
      assert.deepEqual(findings, expected.map((line) => {
        const command = line.search(/\biconv\b/);
        return command < 0 ? line : line.slice(0, line.lastIndexOf(';', command)) + advice;
      }), `--check ${as}`);
      if (name === 'utf8.pdb' && as === 'text') assert.ok(findings.some((line) => line.endsWith(advice)), findings.join('\n'));
    }
    const pictured = await page.$$eval('#inspection .picture span', (spans) => spans.map((span) => span.className));
    assert.equal(pictured[0], 'header');

    // Offered exactly where kestrel-dump unpacks it, and then its bytes.
    for (const mode of ['binary', 'raw', 'text']) {
      const expected = h.run(h.kestrelDump, [`--${mode}`, name], { cwd: dir });
      const button = `#inspection button[data-mode=${mode}]`;
      if (expected.status !== 0) {
        assert.equal(await page.$(button), null, `--${mode} offered, yet kestrel-dump refuses it`);
        continue;
      }
      const got = await h.downloadBytes(page, button);
      assert.ok(got.bytes.equals(expected.stdout), `--${mode}: ${got.bytes.length} bytes, kestrel-dump wrote ${expected.stdout.length}`);
    }
    const first = h.run(h.kestrelDump, ['--extract=0', name], { cwd: dir });
    if (first.status === 0) {
      const got = await h.downloadBytes(page, '#inspection button[data-mode=record]');
      assert.ok(got.bytes.equals(first.stdout), 'record 0');
    }
    await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
    await page.selectOption('#check-as', '');
    await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
  });
}

// Expected first: the unpacked file's name, from the database's file name and what its first bytes are.
const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]), h.seededBytes(200, 1)]);
const unpackedNames = [
  ['photo.png', 'photo.pdb', [], png, 'binary'],
  ['photo.bin', 'photo.pdb', [], png, 'raw'],
  ['picture.jpg', 'picture.pdb', ['-w'], Buffer.concat([Buffer.from([0xFF, 0xD8, 0xFF, 0xE0]), h.seededBytes(100, 2)]), 'raw'],
  ['anim.gif', 'anim.pdb', [], Buffer.from('GIF89a\x01\x00', 'latin1'), 'binary'],
  ['scan.bmp', 'scan.prc', [], Buffer.from('BM\x00\x01', 'latin1'), 'binary'],
  ['paper.pdf', 'paper.pdb', [], Buffer.from('%PDF-1.4\n'), 'binary'],
  ['bundle.zip', 'bundle.pdb', [], Buffer.from('PK\x03\x04rest', 'latin1'), 'binary'],
  ['list.txt', 'list.pdb', ['-a'], Buffer.from('one\ntwo\n'), 'text'],
  ['list.txt', 'list.pdb', ['-a'], Buffer.from('one\ntwo\n'), 'record'],
  ['noise.bin', 'noise.pdb', [], h.seededBytes(64, 3), 'binary'],
  ['a_b_.png', 'a:b?.pdb', [], png, 'binary'],
  ['unpacked.png', '..pdb', [], png, 'binary'],
];
for (const [expected, file, args, content, mode] of unpackedNames) {
  test(`unpacked ${mode} from ${file} is named ${expected}`, { timeout: 30000 }, async () => {
    const { page } = shared.session;
    const caseDir = fs.mkdtempSync(path.join(dir, 'named-'));
    const input = path.join(caseDir, 'input');
    fs.writeFileSync(input, content);
    const database = path.join(caseDir, file);
    assert.equal(h.run(h.kestrel, [...args, input, database]).status, 0);
    await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
    await page.setInputFiles('#inspect-file', database);
    await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
    const got = await h.downloadBytes(page, `#inspection button[data-mode=${mode}]`);
    assert.equal(got.name, expected);
  });
}

test('a text database offers lines, lines in UTF-8 and records, not the embedded file; a binary one the reverse', { timeout: 30000 }, async () => {
  const { page } = shared.session;
  const offers = async (file) => {
    await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
    await page.setInputFiles('#inspect-file', path.join(dir, file));
    await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
    return page.$$eval('#inspection .unpack button', (buttons) => buttons.map((button) => button.dataset.mode));
  };
  assert.deepEqual(await offers('notes.pdb'), ['text', 'utf8', 'record']);
  assert.deepEqual(await offers('raw.pdb'), ['raw', 'record']);
});

test('a record over 64 KB is marked in the picture', { timeout: 30000 }, async () => {
  const file = path.join(dir, 'photo.pdb');
  const { page } = shared.session;
  await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
  await page.setInputFiles('#inspect-file', file);
  await page.waitForSelector('#inspection[data-state=problems]');
  const pictured = await page.$$eval('#inspection .picture span', (spans) => spans.map((span) => span.className));
  assert.deepEqual(pictured, ['header', 'list', 'gap', 'record large']);
});

test('a database dropped on the page is looked inside; a text in the same drop is converted', { timeout: 30000 }, async () => {
  const { page } = shared.session;
  await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
  await h.choose(page, { mode: 'text', date: '1700000000' });
  const shown = await h.batch(page, () => h.dropFiles(page, 'body', [
    { name: 'notes.pdb', bytes: text }, { name: 'list.txt', bytes: Buffer.from('a\nb\n') }]));
  assert.deepEqual(shown.map((item) => [item.file, item.state]), [['list.txt', 'converted']]);
  await page.waitForSelector('#inspection[data-state=clean]');
  assert.equal(await page.textContent('#inspection h3'), 'notes.pdb');
});
