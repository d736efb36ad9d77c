/// <reference types="node" />
// The release check of the built pages: a source map, a map reference or a test double in the
// output fails the web build.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { FORBIDDEN_TEXTS, distFaults } from '../../scripts/check-dist.mjs';
import { RECORDING_BRIDGE_MARKER } from './testing/recordingBridge';

const made: string[] = [];
afterEach(() => {
  for (const dir of made.splice(0)) rmSync(dir, { recursive: true, force: true });
});

function dist(files: Record<string, string>): string {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-dist-'));
  made.push(dir);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(join(dir, name, '..'), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  return dir;
}

const page = { 'ui/index.html': '<script type="module" src="../assets/main.js"></script>' };

describe('dist check', () => {
  it('passes a release build', () => {
    expect(distFaults(dist({ ...page, 'assets/main.js': 'console.log(1)', 'assets/a.css': '.x{}', 'assets/logo.png': 'vitest' }))).toEqual([]);
  });

  it.each([
    ['assets/main.js.map', '{}', 'assets/main.js.map: a source map'],
    ['assets/main.js', 'x()\n//# sourceMappingURL=main.js.map', 'assets/main.js: holds "sourceMappingURL="'],
    ['assets/a.css', '/*# sourceMappingURL=data:application/json;base64,e30= */', 'assets/a.css: holds "sourceMappingURL="'],
    ['assets/fake.js', `const m = "${RECORDING_BRIDGE_MARKER}";`, `assets/fake.js: holds "${RECORDING_BRIDGE_MARKER}"`],
    ['assets/t.js', 'import "@testing-library/react"', 'assets/t.js: holds "@testing-library"'],
  ])('refuses %s', (name, text, fault) => {
    expect(distFaults(dist({ ...page, [name]: text }))).toEqual([fault]);
  });

  it('refuses an output without pages and knows the recording bridge', () => {
    const dir = dist({ 'assets/main.js': '' });
    expect(distFaults(dir)).toEqual([`${dir}: no page was built`]);
    expect(FORBIDDEN_TEXTS).toContain(RECORDING_BRIDGE_MARKER);
  });
});
