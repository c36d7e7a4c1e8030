// The page's eBook beside the native one: a text of 10 MB (GPL-3 repeated) made into a book in the page, the time
// from the file's choice to the download link as the page's own clock sees it. Not a test: run it by hand,
//   node web/tests/book_bench.js [runs]
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const runs = Number(process.argv[2] || 5);
const size = 10 * 1000 * 1000;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

(async () => {
  const dir = h.scratch();
  const text = path.join(dir, 'GPL-3.txt');
  const licence = fs.readFileSync('/usr/share/common-licenses/GPL-3');
  fs.writeFileSync(text, Buffer.concat(Array(Math.ceil(size / licence.length)).fill(licence)).subarray(0, size));
  const session = await h.openPage();
  const { page } = session;
  try {
    await page.check('#mode-book');
    await page.fill('#date', '1700000000');
    await page.focus('#mode-book');
    await h.idle(page);
    await page.evaluate(() => document.getElementById('files').addEventListener('change', () => { window.__chosen = Date.now(); }, true));
    const inPage = [];
    for (let k = 0; k < runs; ++k) {
      const shown = await h.batch(page, () => page.setInputFiles('#files', text));
      if (shown[0].state !== 'converted') throw new Error(shown[0].error);
      inPage.push(await page.evaluate(() => Number(document.getElementById('results').dataset.done) - window.__chosen));
    }
    await session.assertNothingLeft();
    console.log(`a book of 10 MB of GPL-3 in the page, median of ${runs}: ${(median(inPage) / 1000).toFixed(3)} s`);
  } finally {
    await session.close();
  }
})().catch((error) => { console.error(error); process.exit(2); });
