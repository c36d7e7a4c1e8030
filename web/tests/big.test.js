// Large inputs do not pass through the page's memory: a binary file goes into
// the database as it is, and a text is read as a stream.
'use strict';
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;

const mib = 1 << 20;
const date = '1700000000';

// The module's memory and the script's heap after a batch, in bytes.
async function memory() {
  const cdp = await shared.page.context().newCDPSession(shared.page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return { module: Number(await shared.page.getAttribute('#results', 'data-memory')), script: usedSize };
}

// The module and the script heap stay small whatever the input's size.
async function assertLittleMemory() {
  const used = await memory();
  assert.ok(used.module <= 16 * mib, `the module holds ${used.module} bytes`);
  assert.ok(used.script <= 32 * mib, `the script heap holds ${used.script} bytes`);
  return used;
}

// The download of the batch's one file is kestrel's database for the same input and choices.
async function assertKestrelsBytes(input, choices) {
  const event = await h.download(shared.page, '#results li a[download]');
  const saved = path.join(dir, `expected-${path.basename(input)}.pdb`);
  fs.writeFileSync(saved, h.kestrelDatabase(dir, input, choices).bytes);
  assert.ok(h.sameFile(await event.path(), saved));
}

test('a binary file of 100 MiB converts to kestrel\'s bytes without being read into the page', { timeout: 120000 }, async () => {
  const input = path.join(dir, 'large.bin');
  const out = fs.openSync(input, 'w');
  for (let k = 0; k < 100; ++k) fs.writeSync(out, crypto.randomBytes(mib));
  fs.closeSync(out);
  await h.choose(shared.page, { mode: 'binary', date });
  const started = Date.now();
  const shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
  const took = Date.now() - started;
  assert.deepEqual(shown.map((item) => [item.state, item.download]), [['converted', 'large.pdb']]);
  // The file is 100 MiB: had it been read in, either would hold it.
  const used = await assertLittleMemory();
  console.log(`100 MiB binary: converted in ${took} ms; module memory ${used.module / mib} MiB, script heap ${(used.script / mib).toFixed(1)} MiB`);

  await assertKestrelsBytes(input, { mode: 'binary', date, expectedName: 'large' });
});

test('a text of 48 MiB converts as a stream: the module holds a few MiB beside the record list', { timeout: 120000 }, async () => {
  const input = path.join(dir, 'large.txt');
  const line = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(22) + '\r\n');
  const lines = Math.floor((48 * mib) / line.length);
  const out = fs.openSync(input, 'w');
  const block = Buffer.concat(Array(1000).fill(line));
  for (let k = 0; k < lines; k += 1000) fs.writeSync(out, k + 1000 <= lines ? block : Buffer.concat(Array(lines - k).fill(line)));
  fs.closeSync(out);
  await h.choose(shared.page, { mode: 'text', date });
  await shared.page.evaluate(() => {
    window.__progress = [];
    const said = document.getElementById('work-text');
    new MutationObserver(() => window.__progress.push(said.textContent)).observe(said, { childList: true, characterData: true, subtree: true });
  });
  const shown = await h.batch(shared.page, () => shared.page.setInputFiles('#files', input));
  // Said in words as it goes, from the start to the end.
  const progress = await shared.page.evaluate(() => window.__progress);
  assert.ok(progress.length >= 2, progress.join('; '));
  assert.ok(progress.every((said) => /^Converting large\.txt: \d+ % done$/.test(said)), progress.join('; '));
  assert.equal(progress[0], 'Converting large.txt: 0 % done');
  assert.equal(await shared.page.isVisible('#work'), false);
  assert.deepEqual(shown.map((item) => [item.state, item.download]), [['converted', 'large.pdb']]);
  await assertLittleMemory();

  await assertKestrelsBytes(input, { mode: 'text', date, expectedName: 'large' });
});

test('a database dropped while a text converts waits for it; both come out whole', { timeout: 120000 }, async () => {
  const input = path.join(dir, 'long.txt');
  const line = Buffer.from('x'.repeat(1000) + '\n');
  fs.writeFileSync(input, Buffer.concat(Array(24000).fill(line)));
  const database = h.kestrelDatabase(dir, input, { mode: 'raw', date, expectedName: 'small' }).bytes.subarray(0, 200);
  fs.writeFileSync(path.join(dir, 'small.pdb'), database);
  const { page } = shared.session;
  await h.choose(page, { mode: 'text', date });
  await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
  const shown = await h.batch(page, async () => {
    await page.setInputFiles('#files', input);
    await h.dropFiles(page, 'body', [{ name: 'small.pdb', bytes: database }]);
  });
  assert.deepEqual(shown.map((item) => item.state), ['converted']);
  await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
  const dumped = h.run(h.kestrelDump, ['small.pdb'], { cwd: dir });
  assert.equal(await page.textContent('#inspection pre.dump-text'), dumped.stdout.toString());
  await assertKestrelsBytes(input, { mode: 'text', date, expectedName: 'long' });
});
