// Turns the conformance data in tests/data into seed inputs for the fuzz
// targets, one folder per target under the output directory, in each
// target's input format (fields separated by NUL).
// Usage: node conformance_seeds.js <testdata directory> <output directory>
'use strict';
const fs = require('fs');
const path = require('path');

const [testdata, out] = process.argv.slice(2);
if (!testdata || !out) {
  console.error('usage: node conformance_seeds.js <testdata> <output>');
  process.exit(2);
}

function write(target, name, text) {
  const dir = path.join(out, target);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), text);
}

const parsing = path.join(testdata, 'json-test-suite', 'test_parsing');
for (const file of fs.readdirSync(parsing)) {
  const bytes = fs.readFileSync(path.join(parsing, file));
  write('json_read', file, bytes);
  write('strict_json', file, bytes);
}

const url = path.join(testdata, 'whatwg-url');
const readJson = (name) => JSON.parse(fs.readFileSync(path.join(url, name), 'utf8'));

let n = 0;
for (const t of readJson('urltestdata.json')) {
  if (typeof t !== 'object') continue;
  const text = t.base == null ? t.input : `${t.input}\0${t.base}`;
  write('url', `urltestdata-${n++}`, text);
}
n = 0;
for (const t of readJson('toascii.json')) {
  if (typeof t !== 'object') continue;
  write('url', `toascii-${n++}`, t.input);
}

// A pattern or input given as an object travels as JSON text.
const field = (v) => (typeof v === 'string' ? v : JSON.stringify(v));
n = 0;
for (const t of readJson('urlpatterntestdata.json')) {
  const args = t.pattern || [];
  if (args.length === 0) continue;
  let pattern = field(args[0]);
  const options = args.find((a, i) => i > 0 && typeof a === 'object' && a !== null);
  if (options && options.ignoreCase) pattern = '~' + pattern;
  const base = typeof args[1] === 'string' ? args[1] : null;
  const fields = [pattern];
  const inputs = t.inputs || [];
  if (inputs.length > 0) fields.push(field(inputs[0]));
  else if (base !== null) fields.push('');
  if (base !== null) fields.push(base);
  write('url_pattern', `urlpatterntestdata-${n++}`, fields.join('\0'));
}
