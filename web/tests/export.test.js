// Exporting a built-in application's database gives the bytes kestrel-dump --export writes.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

// The databases the export's own tests make, from the format's facts.
const made = h.run(python, ['-c', `
import sys
sys.path.insert(0, sys.argv[1])
from palm_fixtures import *
out = sys.argv[2]
open(out + '/MemoDB.pdb', 'wb').write(memo_db([(0, 1, b'Shopping list\\nmilk\\0'), (1, 2, b'Plans: Q3\\0'),
                                               (0x88, 3, b'old\\0')]))
open(out + '/AddressDB.pdb', 'wb').write(address_db([(0x11, 1, contact({0: b'Soci\\xe9t\\xe9', 1: b'Anne', 3: b'555'}))]))
open(out + '/DatebookDB.pdb', 'wb').write(datebook_db([(0, 1, appointment(date(2021, 2, 20), (8, 0), (9, 0),
                                                       repeat=(2, 0xFFFF, 1, 0x40, 0), description=b'Weekly'))]))
import os
os.mkdir(out + '/two')
open(out + '/two/MemoDB.pdb', 'wb').write(memo_db([(0, 1, b'from the second backup\\0')]))
open(out + '/two/Other.pdb', 'wb').write(database(b'Other', b'TEXt', b'REAd', [(0, 1, b'text')]))
open(out + '/ToDoDB.pdb', 'wb').write(todo_db([(0, 1, task(date(2021, 3, 1), 2, False, b'Buy milk', b''))]))
`, path.join(__dirname, '..', '..', 'tests', 'pim'), dir]);
assert.equal(made.status, 0, made.stderr);
const exported = h.run(h.kestrelDump, ['--export', '-d', 'out', 'MemoDB.pdb', 'AddressDB.pdb', 'DatebookDB.pdb', 'ToDoDB.pdb'],
  { cwd: dir, env: { ...process.env, SOURCE_DATE_EPOCH: '' } });
assert.equal(exported.status, 0, exported.stderr);

const rows = [
  ['AddressDB.pdb', 'Export contacts (vCard)', 'AddressDB.vcf'],
  ['DatebookDB.pdb', 'Export calendar (iCalendar)', 'DatebookDB.ics'],
  ['ToDoDB.pdb', 'Export tasks (iCalendar)', 'ToDoDB.ics'],
];

for (const [name, label, output] of rows) {
  test(`${name}: "${label}" saves the bytes of kestrel-dump --export`, { timeout: 30000 }, async () => {
    const { page } = shared.session;
    await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
    await page.setInputFiles('#inspect-file', path.join(dir, name));
    await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
    assert.equal(await page.textContent('#inspection button[data-mode=export]'), label);
    const got = await h.downloadBytes(page, '#inspection button[data-mode=export]');
    assert.equal(got.name, output);
    assert.ok(got.bytes.equals(fs.readFileSync(path.join(dir, 'out', output))), output);
  });
}

test('MemoDB.pdb: "Export memos" saves a zip of the text files kestrel-dump --export writes', { timeout: 30000 }, async () => {
  const { page } = shared.session;
  await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
  await page.setInputFiles('#inspect-file', path.join(dir, 'MemoDB.pdb'));
  await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
  const got = await h.downloadBytes(page, '#inspection button[data-mode=export]');
  assert.equal(got.name, 'MemoDB.zip');
  // The archive stores its files as they are: each name and its bytes lie in it whole.
  for (const file of ['MemoDB/Shopping list.txt', 'MemoDB/Business/Plans_ Q3.txt', 'MemoDB/Archived/old.txt']) {
    assert.ok(got.bytes.includes(Buffer.from(file)), file);
    assert.ok(got.bytes.includes(fs.readFileSync(path.join(dir, 'out', file))), file);
  }
});

test('"Export all" of many files gives one zip of what kestrel-dump --export writes of them in one run', { timeout: 30000 }, async () => {
  const { page } = shared.session;
  const names = ['MemoDB.pdb', 'AddressDB.pdb', 'two/MemoDB.pdb', 'two/Other.pdb'];
  const run = h.run(h.kestrelDump, ['--export', '-d', 'all', ...names], { cwd: dir, env: { ...process.env, SOURCE_DATE_EPOCH: '' } });
  assert.equal(run.status, 1, run.stderr);
  const [event] = await Promise.all([page.waitForEvent('download'),
    page.setInputFiles('#export-files', names.map((name) => path.join(dir, name)))]);
  assert.equal(event.suggestedFilename(), 'palm-export.zip');
  const zip = fs.readFileSync(await event.path());
  for (const file of ['MemoDB/Shopping list.txt', 'MemoDB (2)/from the second backup.txt', 'AddressDB.vcf']) {
    assert.ok(zip.includes(Buffer.from(file)), file);
    assert.ok(zip.includes(fs.readFileSync(path.join(dir, 'all', file))), file);
  }
  assert.match(await page.textContent('#export-all-said'), /skipped, of no known application: Other\.pdb\.$/);
});
