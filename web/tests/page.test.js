// The page as people use it: offline, from the keyboard, at a phone's width.
// (The pictures of doc/ come from screenshots.js.)
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

const dir = h.scratch();
const shots = dir;
const notes = path.join(dir, 'shopping-list.txt');
fs.writeFileSync(notes, 'Bread\r\nMilk, 2 litres\r\nEggs\r\nApples (the sour ones)\r\n\r\nCall Anna about Thursday\r\n');
const checked = path.join(dir, 'shopping-list.pdb');
const memo = path.join(dir, 'Café list.txt');
fs.writeFileSync(memo, 'Café beans ☕, the dark roast\r\nCrème fraîche\r\n“Brötchen” × 6\r\n');

async function convertAndInspect(session) {
  const { page } = session;
  await h.choose(page, { mode: 'text', date: '1700000000', backup: true });
  const shown = await h.batch(page, () => page.setInputFiles('#files', notes));
  assert.deepEqual(shown.map((item) => [item.state, item.download]), [['converted', 'shopping-list.pdb']]);
  const got = await h.downloadBytes(page, '#results li a[download]');
  fs.writeFileSync(checked, got.bytes);
  return got.bytes;
}

test('with the network off the page converts, inspects and unpacks, and no request leaves it', { timeout: 60000 }, async () => {
  const session = await h.openPage({ offline: true });
  try {
    const bytes = await convertAndInspect(session);
    assert.ok(bytes.equals(h.kestrelDatabase(dir, notes, { mode: 'text', date: '1700000000', backup: true, expectedName: 'shopping-list' }).bytes));
    await session.page.setInputFiles('#inspect-file', checked);
    await session.page.waitForSelector('#inspection[data-state=clean]');
    const unpacked = await h.downloadBytes(session.page, '#inspection button[data-mode=text]');
    assert.equal(unpacked.bytes.toString(), 'Bread\nMilk, 2 litres\nEggs\nApples (the sour ones)\n\nCall Anna about Thursday\n');
    await session.assertNothingLeft();
  } finally {
    await session.close();
  }
});

test('every control has a label and is reached and worked from the keyboard', { timeout: 60000 }, async () => {
  const session = await h.openPage();
  const { page } = session;
  try {
    const unlabelled = await page.$$eval('input, button, select, textarea', (controls) => controls
      .filter((control) => control.labels?.length === 0 && !control.getAttribute('aria-label') && !control.textContent.trim())
      .map((control) => control.id || control.outerHTML));
    assert.deepEqual(unlabelled, []);

    const reached = [];
    await page.focus('body');
    for (let k = 0; k < 10; ++k) {
      await page.keyboard.press('Tab');
      reached.push(await page.evaluate(() => document.activeElement.id));
    }
    // Settings first, then the files they apply to.
    assert.deepEqual(reached,
      ['mode-binary', 'name', 'type', 'creator', 'backup', 'read-only', 'date', 'files', 'folder', 'inspect-file']);

    // Arrows pick the record layout, the space bar sets a bit, Enter converts again.
    await page.focus('#mode-binary');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.ok(await page.isChecked('#mode-text'));
    await page.focus('#backup');
    await page.keyboard.press('Space');
    assert.ok(await page.isChecked('#backup'));
    await page.fill('#date', '1700000000');
    await h.batch(page, () => page.setInputFiles('#files', notes));
    await page.focus('#again');
    await h.batch(page, () => page.keyboard.press('Enter'));
    const got = await h.downloadBytes(page, '#results li a[download]');
    assert.ok(got.bytes.equals(h.kestrelDatabase(dir, notes, { mode: 'text', date: '1700000000', backup: true, expectedName: 'shopping-list' }).bytes));
    await session.assertNothingLeft();
  } finally {
    await session.close();
  }
});

for (const [label, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
  test(`at ${label} width nothing runs off the side, converted or inspected; screenshots`, { timeout: 60000 }, async () => {
    const session = await h.openPage({ viewport, deviceScaleFactor: 1 });
    const { page } = session;
    const fits = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    try {
      // A memo of its own, whose coffee cup the device has no character for: the card warns of it.
      await h.choose(page, { mode: 'text', type: 'DATA', creator: 'memo', characters: true, date: '1700000000' });
      const shown = await h.batch(page, () => page.setInputFiles('#files', memo));
      assert.deepEqual(shown.map((item) => item.state), ['converted']);
      assert.equal((await page.$$('#results li .notes li')).length, 1);
      assert.ok(await fits(), 'the converted view is wider than the window');
      const converted = path.join(shots, `web-convert-${label}.png`);
      await page.screenshot({ path: converted, fullPage: label === 'desktop' });

      await convertAndInspect(session);
      await page.setInputFiles('#inspect-file', checked);
      await page.waitForSelector('#inspection[data-state=clean]');
      assert.ok(await fits(), 'the inspection view is wider than the window');
      // The records table scrolls inside a region of its own, which the keyboard reaches and scrolls.
      const region = '#inspection .scroll[role=region][tabindex="0"][aria-label]';
      const wide = await page.$eval(region, (box) => box.scrollWidth > box.clientWidth);
      assert.equal(wide, label === 'phone', 'the records table is wider than its box only on a phone');
      if (wide) {
        await page.focus(region);
        await page.keyboard.press('ArrowRight');
        // Keyboard scrolling is animated: the region moves a moment after the key.
        await page.waitForFunction((selector) => document.querySelector(selector).scrollLeft > 0, region, { timeout: 5000 });
      }
      await page.locator('#inspect').scrollIntoViewIfNeeded();
      const inspected = path.join(shots, `web-inspect-${label}.png`);
      await page.locator('#inspect').screenshot({ path: inspected });
      for (const shot of [converted, inspected]) assert.ok(fs.statSync(shot).size > 10000, shot);
      await session.assertNothingLeft();
    } finally {
      await session.close();
    }
  });
}

test('the page\'s policy refuses what a script might try to send or fetch', { timeout: 30000 }, async () => {
  const session = await h.openPage();
  const { page } = session;
  const failed = new Map();
  page.on('requestfailed', (request) => failed.set(request.url(), request.failure().errorText));
  try {
    // 192.0.2.1 is set aside for documentation: nothing answers there, had the request left.
    const outcomes = await page.evaluate(async () => {
      const tried = [];
      await fetch('http://192.0.2.1/upload', { method: 'POST', body: 'x' }).then(() => tried.push('fetch sent'), () => tried.push('fetch refused'));
      await new Promise((resolve) => {
        const image = new Image();
        image.onload = () => { tried.push('image loaded'); resolve(); };
        image.onerror = () => { tried.push('image refused'); resolve(); };
        image.src = 'http://192.0.2.1/pixel.gif';
      });
      // A beacon is queued whatever becomes of it; the policy stops it on its way out.
      navigator.sendBeacon('http://192.0.2.1/beacon', 'x');
      await new Promise((resolve) => setTimeout(resolve, 200));
      return tried;
    });
    assert.deepEqual(outcomes, ['fetch refused', 'image refused']);
    const violations = await page.evaluate(() => window.__violations);
    assert.deepEqual(violations.sort(), ['connect-src http://192.0.2.1/beacon', 'connect-src http://192.0.2.1/upload',
      'img-src http://192.0.2.1/pixel.gif']);
    // The browser reports the image it was asked for, then that the policy blocked it.
    const asked = session.requests.filter((url) => !url.startsWith('file:') && !url.startsWith('blob:'));
    assert.deepEqual(asked.map((url) => [url, failed.get(url)]), [['http://192.0.2.1/pixel.gif', 'csp']]);
  } finally {
    await session.close();
  }
});
