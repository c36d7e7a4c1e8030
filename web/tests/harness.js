// What every test of the page shares: the built page, the command-line
// programs it is compared with, a headless browser whose every request and
// policy violation is recorded, and a scratch directory of the test's own.
'use strict';
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '..', '..');
const pagePath = process.env.KESTREL_PAGE || path.join(root, 'build-web', 'kestrel.html');
const pageUrl = `file://${pagePath}`;
const kestrel = process.env.KESTREL || path.join(root, 'build', 'kestrel');
const kestrelDump = process.env.KESTREL_DUMP || path.join(root, 'build', 'kestrel-dump');
const kestrelMake = process.env.KESTREL_MAKE || path.join(root, 'build', 'kestrel-make');
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium-headless-shell';

for (const [what, file] of [['the page (cmake --workflow --preset web)', pagePath],
  ['kestrel (cmake --workflow --preset default)', kestrel], ['kestrel-dump', kestrelDump], ['kestrel-make', kestrelMake],
  ['a headless Chromium (Debian: chromium-headless-shell)', browserPath]]) {
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build or install ${what} first`);
}

/// A directory of the test's own, gone when the process ends.
function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-web-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/// A child's result; a child that does not end within seconds fails the test, it never hangs it.
function run(program, args, options = {}) {
  const result = spawnSync(program, args, { timeout: 30000, maxBuffer: 1 << 28, ...options });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr.toString() };
}

/// kestrel's database for the same choices the page is given, or its message.
function kestrelDatabase(dir, input, choices) {
  const args = [];
  if (choices.mode === 'raw') args.push('-w');
  if (choices.mode === 'text') args.push('-a');
  if (choices.backup) args.push('-b');
  if (choices.readOnly) args.push('-r');
  if (choices.type !== undefined) args.push('-t', choices.type);
  if (choices.creator !== undefined) args.push('-c', choices.creator);
  // Run beside the input, so that its messages name it as the page does.
  args.push('-n', choices.expectedName ?? choices.name, path.basename(input), path.join(dir, 'expected.pdb'));
  const env = { ...process.env, SOURCE_DATE_EPOCH: choices.date ?? '' };
  fs.rmSync(path.join(dir, 'expected.pdb'), { force: true });
  const result = run(kestrel, args, { env, cwd: path.dirname(input) });
  if (result.status !== 0) return { message: result.stderr.trim() };
  return { bytes: fs.readFileSync(path.join(dir, 'expected.pdb')) };
}

/// A browser page of the built kestrel.html that records everything that would leave it.
async function openPage(options = {}) {
  const browser = await chromium.launch({ executablePath: browserPath, timeout: 20000 });
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  const requests = [];
  const errors = [];
  // data: addresses never show up here; file: is the page itself, blob: its downloads.
  page.on('request', (request) => requests.push(request.url()));
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(pageUrl);
  await page.waitForSelector('body[data-ready=yes]');
  return {
    browser, context, page, requests, errors,
    /// Every request was the page's own file or one of its blobs, and no policy was broken.
    async assertNothingLeft() {
      const strangers = requests.filter((url) => !url.startsWith('file:') && !url.startsWith('blob:'));
      assert.deepEqual(strangers, [], 'requests that left the page');
      assert.deepEqual(await page.evaluate(() => window.__violations), [], 'Content-Security-Policy violations');
      assert.deepEqual(errors, [], 'errors in the page');
    },
    async close() {
      await browser.close();
    },
  };
}

/// What the tests of one file share: a scratch directory, and one page opened
/// before them and checked after them for anything that left it.
function sharedPage(options = {}) {
  const { before, after } = require('node:test');
  const shared = {
    dir: scratch(),
    /// What openPage returns, once the tests run.
    session: null,
    get page() { return shared.session.page; },
  };
  before(async () => { shared.session = await openPage(options); });
  after(async () => {
    if (shared.session) {
      await shared.session.assertNothingLeft();
      await shared.session.close();
    }
  });
  return shared;
}

/// Sets the page's choices through its own controls; undefined leaves a control as the page has it.
/// Characters are kept as they are unless the choices say otherwise, as kestrel keeps them.
async function choose(page, choices) {
  await page.check(`#mode-${choices.mode ?? 'binary'}`);
  if ((choices.mode ?? 'binary') === 'text') await page.setChecked('#characters', Boolean(choices.characters));
  await page.fill('#name', choices.name ?? '');
  await page.fill('#type', choices.type ?? 'Kstr');
  await page.fill('#creator', choices.creator ?? 'Kstr');
  await page.setChecked('#backup', Boolean(choices.backup));
  await page.setChecked('#read-only', Boolean(choices.readOnly));
  await page.fill('#date', choices.date ?? '');
  // Leaving the last field applies it; then whatever it set going has ended.
  await page.focus('#mode-' + (choices.mode ?? 'binary'));
  await idle(page);
}

/// Waits until the page has no conversion or inspection pending.
async function idle(page) {
  await page.waitForSelector('body:not([data-busy])', { state: 'attached', timeout: 60000 });
}

/// Waits for the batch the action starts to be done, and returns what the page shows for each file.
async function batch(page, action) {
  await page.evaluate(() => delete document.getElementById('results').dataset.done);
  await action();
  await page.waitForSelector('#results[data-done]', { timeout: 60000 });
  await idle(page);
  return page.$$eval('#results > li', (items) => items.map((item) => ({
    file: item.dataset.file,
    state: item.dataset.state,
    databaseName: item.dataset.databaseName,
    error: item.querySelector('.error')?.textContent ?? null,
    download: item.querySelector('a[download]')?.getAttribute('download') ?? null,
  })));
}

/// Clicks the download link of the file's result and returns the download.
async function download(page, selector) {
  const [event] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return event;
}

async function downloadBytes(page, selector) {
  const event = await download(page, selector);
  return { name: event.suggestedFilename(), bytes: fs.readFileSync(await event.path()) };
}

/// The download's bytes compared with a file's without holding either whole.
function sameFile(first, second) {
  const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  return fs.statSync(first).size === fs.statSync(second).size && digest(first) === digest(second);
}

/// Drops files, given as names and contents, onto an element of the page, as a person's drop does.
async function dropFiles(page, selector, files) {
  const transfer = await page.evaluateHandle((list) => {
    const data = new DataTransfer();
    for (const { name, bytes } of list) data.items.add(new File([new Uint8Array(bytes)], name));
    return data;
  }, files.map(({ name, bytes }) => ({ name, bytes: [...bytes] })));
  await page.dispatchEvent(selector, 'drop', { dataTransfer: transfer });
}

/// The same bytes from the same seed, for inputs that must not change from run to run.
function seededBytes(count, seed) {
  const bytes = Buffer.alloc(count);
  let state = seed >>> 0;
  for (let i = 0; i < count; ++i) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    bytes[i] = state >>> 24;
  }
  return bytes;
}

module.exports = {
  root, pagePath, kestrel, kestrelDump, scratch, run, kestrelDatabase, openPage, sharedPage, choose, idle, batch,
  download, downloadBytes, sameFile, dropFiles, seededBytes, kestrelMake,
};
