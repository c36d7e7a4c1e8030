// The page's row of the benchmark: a text of 250 MiB converted in the page,
// against the same page reading the file through once. Prints the figures and
// their ratio; the goal is at most 2.6. Not a test: run it by hand,
//   node web/tests/bench.js [runs]
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const runs = Number(process.argv[2] || 5);
const mib = 1 << 20;

function makeText(file) {
  // Lines of 4100 bytes, so that 250 MiB stays within 65535 records.
  const words = 'Palm handhelds keep their data in databases of records. ';
  const line = Buffer.from((words.repeat(Math.ceil(4098 / words.length))).slice(0, 4098) + '\r\n');
  const block = Buffer.concat(Array(256).fill(line));
  const out = fs.openSync(file, 'w');
  let written = 0;
  while (written + block.length <= 250 * mib) written += fs.writeSync(out, block);
  fs.writeSync(out, Buffer.alloc(250 * mib - written, 'x'));
  fs.closeSync(out);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

(async () => {
  const dir = h.scratch();
  const text = path.join(dir, 'large.txt');
  makeText(text);
  const session = await h.openPage();
  const { page } = session;
  try {
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.type = 'file';
      input.id = 'bench-file';
      document.body.append(input);
    });
    await page.setInputFiles('#bench-file', text);
    await h.choose(page, { mode: 'text', date: '1700000000' });
    const read = [];
    const copied = [];
    const converted = [];
    // From the file's choice to the download link, as the page's own clock sees it.
    const inPage = [];
    await page.evaluate(() => document.getElementById('files').addEventListener('change', () => { window.__chosen = Date.now(); }, true));
    for (let k = 0; k < runs; ++k) {
      // The same reading as the conversion's: a stream, each chunk asked for before the last is looked at.
      read.push(await page.evaluate(async () => {
        const started = performance.now();
        const reader = document.getElementById('bench-file').files[0].stream().getReader();
        let next = reader.read();
        let seen = 0;
        for (;;) {
          const { value, done } = await next;
          if (done) break;
          next = reader.read();
          seen += value[value.length - 1];
        }
        return performance.now() - started;
      }));
      // What no conversion that hands its bytes to a Blob goes below: the same
      // reading, with a Blob made of every chunk as it comes.
      copied.push(await page.evaluate(async () => {
        const started = performance.now();
        const reader = document.getElementById('bench-file').files[0].stream().getReader();
        const parts = [];
        let next = reader.read();
        for (;;) {
          const { value, done } = await next;
          if (done) break;
          next = reader.read();
          parts.push(new Blob([value]));
        }
        new Blob(parts);
        return performance.now() - started;
      }));
      const started = Date.now();
      const shown = await h.batch(page, () => page.setInputFiles('#files', text));
      converted.push(Date.now() - started);
      inPage.push(await page.evaluate(() => Number(document.getElementById('results').dataset.done) - window.__chosen));
      if (shown[0].state !== 'converted') throw new Error(shown[0].error);
    }
    await session.assertNothingLeft();
    // The page's own clock on both sides: the time playwright takes to hand over the file and to
    // see the link is no part of the conversion.
    const ratio = median(inPage) / median(read);
    const seconds = (values) => `${(median(values) / 1000).toFixed(2)} s`;
    console.log(`250 MiB text in the page, median of ${runs}: read through ${seconds(read)}, ` +
      `read into Blobs ${seconds(copied)} (${(median(copied) / median(read)).toFixed(2)}x), ` +
      `converted ${seconds(inPage)} in the page (${seconds(converted)} seen from outside): ` +
      `${ratio.toFixed(2)}x the reading, goal at most 2.6x`);
    process.exitCode = ratio <= 2.6 ? 0 : 1;
  } finally {
    await session.close();
  }
})().catch((error) => { console.error(error); process.exit(2); });
