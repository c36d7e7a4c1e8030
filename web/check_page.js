// The built page is one file that needs nothing from elsewhere: every script
// and style is inline and named by its hash in the page's own policy.
'use strict';
const fs = require('fs');
const crypto = require('crypto');

const page = fs.readFileSync(process.argv[2], 'utf8');
const failures = [];
const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]*)">/.exec(page);
if (!policy) failures.push('no Content-Security-Policy meta tag');
const allowed = policy ? policy[1] : '';
for (const [, tag, body] of page.matchAll(/<(script|style)>([\s\S]*?)<\/\1>/g)) {
  const hash = crypto.createHash('sha256').update(body, 'utf8').digest('base64');
  if (!allowed.includes(`'sha256-${hash}'`)) failures.push(`a ${tag} the policy does not name`);
}
if (/<(script|link|img|iframe)\b[^>]*\b(src|href)=/.test(page)) failures.push('a script, link or image loaded from elsewhere');
if (/\bhttps?:\/\/(?!www\.w3\.org\/)/.test(page.replace(/<script>[\s\S]*?<\/script>/g, ''))) failures.push('a web address in the markup');
for (const needed of ["default-src 'none'", "'wasm-unsafe-eval'", "connect-src data:"]) {
  if (!allowed.includes(needed)) failures.push(`the policy lacks ${needed}`);
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`${process.argv[2]}: self-contained, ${page.length} bytes`);
