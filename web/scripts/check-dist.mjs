// Checks a built web folder before it is embedded into the program: no source maps, no
// source-map references, and nothing of the test doubles (the recording bridge, the test
// libraries). Prints each fault and exits with 1 when there is one.
//
//   node scripts/check-dist.mjs <dist folder>
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

// Texts that only test code carries.
export const FORBIDDEN_TEXTS = [
  'sourceMappingURL=',
  'velmora-recording-bridge',
  '@testing-library',
  'vitest',
];

const TEXT_FILE = /\.(?:html|js|mjs|css|json|svg|txt)$/i;

function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...filesUnder(path));
    else out.push(path);
  }
  return out;
}

// The faults of one folder, each a sentence naming the file.
export function distFaults(dir) {
  const faults = [];
  const files = filesUnder(dir);
  if (!files.some((f) => f.endsWith('.html'))) faults.push(`${dir}: no page was built`);
  for (const file of files) {
    const name = relative(dir, file);
    if (/\.map$/i.test(file)) {
      faults.push(`${name}: a source map`);
      continue;
    }
    if (!TEXT_FILE.test(file)) continue;
    const text = readFileSync(file, 'utf8');
    for (const forbidden of FORBIDDEN_TEXTS) {
      if (text.includes(forbidden)) faults.push(`${name}: holds "${forbidden}"`);
    }
  }
  return faults;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2];
  if (!dir) {
    console.error('usage: node scripts/check-dist.mjs <dist folder>');
    process.exit(2);
  }
  const faults = distFaults(dir);
  for (const fault of faults) console.error(`web build: ${fault}`);
  process.exit(faults.length ? 1 : 0);
}
