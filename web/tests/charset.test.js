// The inspector's choice of the device's characters: the text in UTF-8 is what
// kestrel-dump --text --utf8 writes with the same --charset, and the page says
// Shift-JIS may be meant where kestrel-dump would.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const shared = h.sharedPage();
const { dir } = shared;

function made(name, content) {
  const input = path.join(dir, `${name}.in`);
  fs.writeFileSync(input, content);
  const result = h.run(h.kestrel, ['-a', input, path.join(dir, name)], { env: { ...process.env, SOURCE_DATE_EPOCH: '1700000000' } });
  assert.equal(result.status, 0, result.stderr);
  return path.join(dir, name);
}

// A French device's lines (accents, curly quotes, a card suit) and a Japanese one's
// ("田中" 0x01 "たなか", "代表" with its 0x5C trail byte, half-width "ｺﾒﾝﾄ").
const french = made('french.pdb', Buffer.from('Soci\xe9t\xe9 G\xe9n\xe9rale\n\x93Caf\xe9\x94 \x8f\n', 'latin1'));
const japanese = made('japanese.pdb', Buffer.from('\x93\x63\x92\x86\x01\x82\xbd\x82\xc8\x82\xa9\n\x91\xe3\x95\x5c \xba\xd2\xdd\xc4\n', 'latin1'));

// Expected first: whether the page hints, for the file and the choice.
const rows = [
  [false, french, '0', 'palm-latin'],
  [true, japanese, '0', 'palm-latin'],
  [false, japanese, '2', 'shift-jis'],
];

for (const [hinted, file, choice, charset] of rows) {
  test(`${path.basename(file)} as ${charset}: the text kestrel-dump writes, ${hinted ? 'with' : 'without'} the hint`, { timeout: 30000 }, async () => {
    const { page } = shared.session;
    await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
    await page.selectOption('#inspect-charset', choice);
    await page.setInputFiles('#inspect-file', file);
    await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
    const expected = h.run(h.kestrelDump, ['--text', '--utf8', `--charset=${charset}`, path.basename(file)], { cwd: dir });
    assert.equal(expected.status, 0);
    assert.equal(expected.stderr.includes('--charset=shift-jis may be meant'), hinted, expected.stderr);
    const hint = await page.$('#inspection .charset-hint');
    assert.equal(hint !== null, hinted);
    if (hinted) assert.match(await hint.textContent(), /reads as Japanese: Shift-JIS may be meant/);
    const got = await h.downloadBytes(page, '#inspection button[data-mode=utf8]');
    assert.ok(got.bytes.equals(expected.stdout), `${got.bytes.toString()} | ${expected.stdout.toString()}`);
    assert.equal(got.name, `${path.basename(file, '.pdb')}.txt`);
  });
}

test('a database that --text refuses offers no text in UTF-8 and no hint', { timeout: 30000 }, async () => {
  const { page } = shared.session;
  const photo = path.join(dir, 'photo.pdb');
  fs.writeFileSync(photo, h.run(h.kestrel, ['-n', 'Photo', path.join(dir, 'japanese.pdb.in'), '/dev/stdout']).stdout);
  await page.evaluate(() => delete document.getElementById('inspection').dataset.state);
  await page.selectOption('#inspect-charset', '0');
  await page.setInputFiles('#inspect-file', photo);
  await page.waitForSelector('#inspection[data-state]:not([data-state=busy])');
  assert.equal(await page.$('#inspection button[data-mode=utf8]'), null);
  assert.equal(await page.$('#inspection .charset-hint'), null);
});
