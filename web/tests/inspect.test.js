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
// What the page says follows kestrel-dump: clean where --check finds nothing,
// problems where it finds some, failed where it sees no database at all.
const rows = [
  ['notes.pdb', text],
  ['photo.pdb', binary],
  ['raw.pdb', raw],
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
    // Bytes kestrel-dump sees no database in: its refusal in its words, and nothing of them shown.
    const refused = shown.status !== 0;
    if (refused) {
      assert.equal(shown.status, 2);
      assert.match(shown.stderr, /: not a database: /);
      assert.equal(state, 'failed');
      assert.equal(await page.textContent('#inspection p.error'), shown.stderr.trim());
      for (const part of ['button', '.picture', 'table', 'pre.dump-text']) {
        assert.equal(await page.$(`#inspection ${part}`), null, `${part} shown for bytes that are no database`);
      }
    } else {
      assert.equal(await page.textContent('#inspection pre.dump-text'), shown.stdout.toString());
    }
    for (const as of ['', 'binary', 'raw', 'text']) {
      if (as !== '') {
        await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
        await page.selectOption('#check-as', as);
        await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
      }
      const checked = h.run(h.kestrelDump, ['--check', ...(as ? [`--${as}`] : []), name], { cwd: dir });
      const expectedState = refused ? 'failed' : checked.status === 0 ? 'clean' : 'problems';
      assert.equal(await page.getAttribute('#inspection', 'data-state'), expectedState, `--check ${as}`);
      const findings = await page.$$eval('#inspection .findings li', (items) => items.map((item) => item.textContent));
      assert.deepEqual(findings, checked.stdout.toString().split('\n').filter((line) => line !== ''), `--check ${as}`);
    }
    if (refused) {
      // Unpacking is refused with the same words, so the page offers no button for it.
      for (const mode of ['binary', 'raw', 'text']) {
        const expected = h.run(h.kestrelDump, [`--${mode}`, name], { cwd: dir });
        assert.deepEqual([expected.status, expected.stdout.length, expected.stderr], [2, 0, shown.stderr], `--${mode}`);
      }
      await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
      await page.selectOption('#check-as', '');
      await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
      return;
    }
    const pictured = await page.$$eval('#inspection .picture span', (spans) => spans.map((span) => span.className));
    assert.equal(pictured[0], 'header');

    for (const mode of ['binary', 'raw', 'text']) {
      const expected = h.run(h.kestrelDump, [`--${mode}`, name], { cwd: dir });
      const button = `#inspection button[data-mode=${mode}]`;
      if (expected.status === 0) {
        const got = await h.downloadBytes(page, button);
        assert.equal(got.name, name.replace(/\.pdb$/, mode === 'text' ? '.txt' : '.bin'));
        assert.ok(got.bytes.equals(expected.stdout), `--${mode}: ${got.bytes.length} bytes, kestrel-dump wrote ${expected.stdout.length}`);
      } else {
        let downloads = 0;
        const count = () => downloads++;
        page.on('download', count);
        await page.click(button);
        assert.equal(await page.textContent('#inspection .unpack-message.error'), expected.stderr.trim());
        page.off('download', count);
        assert.equal(downloads, 0, `--${mode} refused, yet something was downloaded`);
      }
    }
    await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
    await page.selectOption('#check-as', '');
    await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
  });
}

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
