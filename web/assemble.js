// Puts kestrel.html together: the markup of page.html with the style, the
// compiled module and the page's script inline, and a Content-Security-Policy
// that names exactly those by their hashes.
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const [source, moduleScript, output] = process.argv.slice(2);
const read = (name) => fs.readFileSync(path.join(source, name), 'utf8');
const style = read('page.css');
const script = fs.readFileSync(moduleScript, 'utf8') + '\n' + read('zip.js') + '\n' + read('page.js');
if (/<\/(script|style)/i.test(script + style)) {
  console.error('assemble.js: a closing tag inside the inline script or style would end it early');
  process.exit(1);
}
const hash = (text) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
// The loader reads its own module from a data: address; the rest is nothing.
const policy = [
  "default-src 'none'",
  `script-src ${hash(script)} 'wasm-unsafe-eval'`,
  `style-src ${hash(style)}`,
  'connect-src data:',
  "img-src 'none'",
  "form-action 'none'",
  "base-uri 'none'",
].join('; ');
const page = read('page.html')
  .replace('@POLICY@', () => policy)
  .replace('@STYLE@', () => style)
  .replace('@SCRIPT@', () => script);
fs.writeFileSync(output, page);
