// Input the command line refuses is refused beside its file in the same words;
// the other files of the same drop still convert.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;

const date = '1700000000';

function write(name, content) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  return file;
}

test('a text of 65536 lines is refused; the rest of the drop converts, 65535 lines among them', { timeout: 60000 }, async () => {
  const files = [
    ['first.txt', 'one\ntwo\n'],
    ['many.txt', 'x\n'.repeat(65536)],
    ['most.txt', 'y\r\n'.repeat(65534) + 'last'],
    ['many-cr.txt', '\r'.repeat(70000)],
    ['last.bin', h.seededBytes(500, 3)],
  ];
  files.forEach(([name, content]) => write(name, content));
  await h.choose(shared.page, { mode: 'text', date });
  const shown = await h.batch(shared.page, () =>
    h.dropFiles(shared.page, '#drop', files.map(([name, content]) => ({ name, bytes: Buffer.from(content) }))));
  const expected = files.map(([name]) => h.kestrelDatabase(dir, path.join(dir, name), { mode: 'text', date, expectedName: name.replace(/\.[^.]*$/, '') }));
  assert.deepEqual(shown.map((item) => [item.file, item.state, item.error]),
    files.map(([name], k) => [name, expected[k].message ? 'failed' : 'converted', expected[k].message ?? null]));
  assert.match(expected[1].message, /holds 65536 lines/);
  assert.match(expected[3].message, /holds 70000 lines/);
  for (const [k, [name]] of files.entries()) {
    const link = `#results li[data-file="${name}"] a[download]`;
    if (expected[k].message) {
      assert.equal(await shared.page.$(link), null, `${name} has no download`);
      continue;
    }
    const got = await h.downloadBytes(shared.page, link);
    assert.ok(got.bytes.equals(expected[k].bytes), name);
  }
});

test('files dropped while the type does not fit wait for it, and convert once it does', { timeout: 30000 }, async () => {
  const names = ['a.txt', 'b.txt'];
  names.forEach((name) => write(name, 'line\n'));
  await h.choose(shared.page, { mode: 'binary', date, type: 'TEXTS' });
  assert.equal(await shared.page.getAttribute('#type', 'aria-invalid'), 'true');
  const shown = await h.batch(shared.page, () =>
    h.dropFiles(shared.page, '#drop', names.map((name) => ({ name, bytes: Buffer.from('line\n') }))));
  assert.deepEqual(shown.map((item) => [item.state, item.download]), names.map(() => ['waiting', null]));
  assert.match(await shared.page.textContent('#results li .stale'), /a setting above does not fit/);
  await h.choose(shared.page, { mode: 'binary', date, type: 'TEXT' });
  const got = await h.downloadBytes(shared.page, '#results li[data-file="b.txt"] a[download]');
  assert.ok(got.bytes.equals(h.kestrelDatabase(dir, path.join(dir, 'b.txt'), { mode: 'binary', date, type: 'TEXT', expectedName: 'b' }).bytes));
});

test('a binary input past what the length field holds is too large, unless raw', { timeout: 60000 }, async () => {
  const big = path.join(dir, 'huge.bin');
  // Sparse: no disk is used, and the page never reads it.
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, 2 ** 32);
  await h.choose(shared.page, { mode: 'binary', date });
  let shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', big));
  const expected = h.kestrelDatabase(dir, big, { mode: 'binary', date, expectedName: 'huge' });
  assert.equal(expected.message, 'Input file huge.bin is too large for a database.');
  assert.deepEqual(shown.map((item) => [item.state, item.error, item.download]), [['failed', expected.message, null]]);

  await h.choose(shared.page, { mode: 'raw', date });
  shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', big));
  assert.deepEqual(shown.map((item) => [item.state, item.error, item.download]), [['converted', null, 'huge.pdb']]);
  assert.match(await shared.page.textContent('#results li .source'), /4294967296 bytes/);
});
