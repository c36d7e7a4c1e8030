// A setting changed after the files were chosen applies to them: what is
// offered for download is always what kestrel writes with the settings shown.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { test } = require('node:test');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;

const date = '1700000000';
const base = { mode: 'binary', date };
const input = path.join(dir, 'photo.txt');
fs.writeFileSync(input, 'first line\r\nsecond\r\n' + 'x'.repeat(300));

// Expected value first: the settings the download must match, changed from base after choosing.
const changes = [
  [{ ...base, mode: 'raw' }, 'mode to raw'],
  [{ ...base, mode: 'text' }, 'mode to text'],
  [{ ...base, name: 'Shopping' }, 'name'],
  [{ ...base, type: 'DATA' }, 'type'],
  [{ ...base, creator: 'memo' }, 'creator'],
  [{ ...base, backup: true }, 'backup bit'],
  [{ ...base, readOnly: true }, 'read-only bit'],
  [{ ...base, date: '1600000000' }, 'date'],
];
for (const [settings, label] of changes) {
  test(`the ${label} changed after choosing applies to the download`, { timeout: 30000 }, async () => {
    const { page } = shared;
    await h.choose(page, base);
    await h.batch(page, () => page.setInputFiles('#files', input));
    await h.choose(page, settings);
    const shown = await page.$$eval('#results > li', (items) => items.map((item) => [item.dataset.state, item.dataset.databaseName]));
    assert.deepEqual(shown, [['converted', settings.name ?? 'photo']]);
    const got = await h.downloadBytes(page, '#results li a[download]');
    const expected = h.kestrelDatabase(dir, input, { ...settings, expectedName: settings.name ?? 'photo' });
    assert.ok(got.bytes.equals(expected.bytes), `${label}: ${got.bytes.length} bytes, kestrel wrote ${expected.bytes.length}`);
  });
}

test('while a field is typed in, nothing made with its old value can be downloaded', { timeout: 30000 }, async () => {
  const { page } = shared;
  await h.choose(page, base);
  await h.batch(page, () => page.setInputFiles('#files', input));
  await page.focus('#type');
  await page.keyboard.type('X');
  assert.equal(await page.$('#results li a[download]'), null);
  assert.match(await page.textContent('#results li .stale'), /Out of date/);
  await page.keyboard.press('Backspace');
  assert.ok(await page.$('#results li a[download]'), 'the old value typed back offers what was made with it');
});

test('a text batch past 64 MiB is marked out of date and waits for "Convert again"', { timeout: 90000 }, async () => {
  const { page } = shared;
  const big = path.join(dir, 'big.txt');
  // Sparse: zero bytes, one line of an empty record.
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, 65 << 20);
  await h.choose(page, { mode: 'text', date });
  await h.batch(page, () => page.setInputFiles('#files', big));
  await h.choose(page, { mode: 'text', date, type: 'DATA' });
  assert.deepEqual(await page.$$eval('#results > li', (items) => items.map((item) => item.dataset.state)), ['stale']);
  assert.equal(await page.$('#results li a[download]'), null);
  assert.ok(await page.isDisabled('#results li button:has-text("Download")'));
  assert.ok(await page.isDisabled('#download-all'));
  await h.batch(page, () => page.click('#again'));
  const event = await h.download(page, '#results li a[download]');
  const saved = path.join(dir, 'big-expected.pdb');
  fs.writeFileSync(saved, h.kestrelDatabase(dir, big, { mode: 'text', date, type: 'DATA', expectedName: 'big' }).bytes);
  assert.ok(h.sameFile(await event.path(), saved));
});

test('a long conversion shows its progress in words and is cancelled, leaving no result', { timeout: 90000 }, async () => {
  const { page } = shared;
  const big = path.join(dir, 'long.txt');
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, 400 << 20);
  await h.choose(page, { mode: 'text', date });
  await page.setInputFiles('#files', big);
  await page.waitForSelector('#work:not([hidden])');
  assert.match(await page.textContent('#work-text'), /^Converting long\.txt: \d+ % done$/);
  assert.equal(await page.getAttribute('#work-bar', 'aria-labelledby'), 'work-text');
  await page.click('#cancel');
  await h.idle(page);
  assert.equal(await page.isVisible('#work'), false);
  assert.equal(await page.$$eval('#results > li', (items) => items.length), 0);
  assert.match(await page.textContent('#announce'), /^Cancelled: nothing was made/);
});

test('the first result is scrolled into view at a phone\'s width and announced', { timeout: 30000 }, async () => {
  const session = await h.openPage({ viewport: { width: 390, height: 844 } });
  const { page } = session;
  try {
    await h.choose(page, { mode: 'text', date });
    await h.batch(page, () => page.setInputFiles('#files', input));
    const inView = await page.$eval('#results > li', (item) => {
      const box = item.getBoundingClientRect();
      return box.top >= 0 && box.top < window.innerHeight;
    });
    assert.ok(inView, 'the result is below the fold');
    assert.equal(await page.textContent('#announce'), '1 database made.');
    assert.equal(await page.getAttribute('#announce', 'role'), 'status');
    assert.equal(await page.textContent('#files-chosen'), 'Chosen: photo.txt (320 bytes)');
    await session.assertNothingLeft();
  } finally {
    await session.close();
  }
});
