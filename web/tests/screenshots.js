// Renews the pictures of the page that the README and the guide show, doc/web-*.png, from the page as it is:
//   node web/tests/screenshots.js
// after the page's build (cmake --workflow --preset web) and npm ci in web/tests. It drives the page as a person
// does, through its own controls, and fails when the page shows anything other than what each picture is of.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const dir = h.scratch();
const doc = path.join(h.root, 'doc');
const date = '1700000000';

const book = path.join(dir, 'The kestrel.txt');
fs.writeFileSync(book, [
  'The Kestrel',
  '',
  'Chapter One',
  '',
  'Above the motorway verge a small falcon hangs in the wind, its tail fanned, its head quite still while the',
  'rest of it shivers and corrects. Drivers rarely notice it. It is watching the grass for a vole.',
  '',
  'When it drops, it drops in stages: a slide, a pause, another slide, and then the last fall with the wings',
  'held up like a half-closed umbrella. More often than not it comes up with nothing, shakes itself, and',
  'climbs back to the same place in the air, as if the air had kept it for it.',
  '',
].join('\r\n'));
const memo = path.join(dir, 'Café list.txt');
fs.writeFileSync(memo, 'Café beans ☕, the dark roast\r\nCrème fraîche\r\n“Brötchen” × 6\r\n');
const list = path.join(dir, 'shopping-list.txt');
fs.writeFileSync(list, 'Bread\r\nMilk, 2 litres\r\nEggs\r\nApples (the sour ones)\r\n\r\nCall Anna about Thursday\r\n');

/// Converts one file with the choices set, and keeps its database where it can be inspected.
async function convert(page, file, kept) {
  const shown = await h.batch(page, () => page.setInputFiles('#files', file));
  assert.deepEqual(shown.map((item) => item.state), ['converted'], `${path.basename(file)} converts`);
  fs.writeFileSync(kept, (await h.downloadBytes(page, '#results li a[download]')).bytes);
}

async function inspect(page, database, picture) {
  await page.setInputFiles('#inspect-file', database);
  await page.waitForSelector('#inspection[data-state]');
  await page.locator('#inspect').scrollIntoViewIfNeeded();
  await page.locator('#inspect').screenshot({ path: picture });
}

async function desktop() {
  const session = await h.openPage({ viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 });
  const { page } = session;
  try {
    // An eBook of a text, the choice a person with a handheld looks for first.
    await page.check('#mode-book');
    await page.setChecked('#characters', true);
    await page.fill('#date', date);
    await page.focus('#mode-book');
    await h.idle(page);
    const kept = path.join(dir, 'book.pdb');
    await convert(page, book, kept);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(doc, 'web-convert-desktop.png'), fullPage: true });
    await inspect(page, kept, path.join(doc, 'web-inspect-desktop.png'));
    await session.assertNothingLeft();
  } finally {
    await session.close();
  }
}

async function phone() {
  const session = await h.openPage({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 1 });
  const { page } = session;
  try {
    // A memo of its own, whose coffee cup the device has no character for: the card warns of it.
    await h.choose(page, { mode: 'text', type: 'DATA', creator: 'memo', characters: true, date });
    await convert(page, memo, path.join(dir, 'memo.pdb'));
    assert.equal((await page.$$('#results li .notes li')).length, 1, 'the memo\'s card warns of the coffee cup');
    await page.screenshot({ path: path.join(doc, 'web-convert-phone.png') });
    await h.choose(page, { mode: 'text', date });
    const kept = path.join(dir, 'shopping-list.pdb');
    await convert(page, list, kept);
    await inspect(page, kept, path.join(doc, 'web-inspect-phone.png'));
    await session.assertNothingLeft();
  } finally {
    await session.close();
  }
}

(async () => {
  await desktop();
  await phone();
  for (const name of ['web-convert-desktop.png', 'web-inspect-desktop.png', 'web-convert-phone.png', 'web-inspect-phone.png']) {
    console.log(`doc/${name}: ${fs.statSync(path.join(doc, name)).size} bytes`);
  }
})().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
