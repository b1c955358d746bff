'use strict';
// The health script of the benchmark's installation (resources/app/backend/
// update-health.js): answers healthy with the expected identities as soon
// as the shell's start record is in, and ends when its input closes.
// "health-written <ns>" goes to <round>/road-marks.log with the time at
// which its record is written (process.hrtime, CLOCK_MONOTONIC like every other mark).

const fs = require('node:fs');
const path = require('node:path');

const marks = path.resolve(__dirname, '..', '..', '..', '..', 'road-marks.log');
const expected = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

let input = '';
let answered = false;
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  input += chunk;
  if (answered || !input.includes('\n')) return;
  answered = true;
  const record = JSON.stringify({
    type: 'health', ok: true, appReleaseId: expected.appReleaseId, skillSetId: expected.skillSetId,
  }) + '\n';
  process.stdout.write(record);
  // Read right after the write: the shell may answer before the mark is in.
  fs.appendFileSync(marks, `health-written ${process.hrtime.bigint()}\n`);
});
process.stdin.on('end', () => process.exit(0));
