// axe-core finds nothing in the page at a desktop's and a phone's width:
// opened, after a conversion with warnings, inspecting a database, and
// inspecting a file that is no database.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./harness');

// The page's policy refuses an injected script, so axe's source is evaluated in the page.
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const dir = h.scratch();
const notes = path.join(dir, 'Grüße.txt');
fs.writeFileSync(notes, 'Grüße aus Köln\n' + 'x'.repeat(70000) + '\n');
const database = path.join(dir, 'notes.pdb');
fs.writeFileSync(database, h.run(h.kestrel, ['-a', '-n', 'Notes', notes, '/dev/stdout']).stdout);
const notDatabase = path.join(dir, 'photo.png.pdb');
fs.writeFileSync(notDatabase, Buffer.concat([Buffer.from([0x89, 0x50, 0x4E, 0x47]), h.seededBytes(5000, 6)]));

async function violations(page) {
  const found = await page.evaluate(async (source) => {
    if (!window.axe) (0, eval)(source);
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((violation) => `${violation.id} (${violation.impact}): ` +
      violation.nodes.map((node) => node.target.join(' ')).join(', '));
  }, axeSource);
  return found;
}

for (const [label, viewport] of [['1280×800', { width: 1280, height: 800 }], ['390×844', { width: 390, height: 844 }]]) {
  test(`axe-core finds no violation at ${label} in the page's four states`, { timeout: 90000 }, async () => {
    const session = await h.openPage({ viewport });
    const { page } = session;
    try {
      assert.deepEqual(await violations(page), [], 'opened');

      await h.choose(page, { mode: 'text', date: '1700000000' });
      await h.batch(page, () => page.setInputFiles('#files', notes));
      assert.ok((await page.$$('#results li .notes li')).length >= 2, 'the conversion has its warnings');
      assert.deepEqual(await violations(page), [], 'after a conversion with warnings');

      await page.setInputFiles('#inspect-file', database);
      await page.waitForSelector('#inspection[data-state=problems]');
      assert.deepEqual(await violations(page), [], 'inspecting a database');

      await page.setInputFiles('#inspect-file', notDatabase);
      await page.waitForSelector('#inspection[data-state=failed]');
      assert.deepEqual(await violations(page), [], 'inspecting a file that is no database');
      await session.assertNothingLeft();
    } finally {
      await session.close();
    }
  });
}
