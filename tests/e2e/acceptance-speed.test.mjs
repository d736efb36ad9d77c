// The whole program's speed as a trader meets it, headless (bench/web/whole-program.mjs): launch
// click to first candle, and the replay's ticks per second at the top speed as the chart page
// sees them, beside the headless engine benchmark over the same archive when the release build
// has it. The figures are printed, never asserted (a loaded machine is slow, not wrong): the
// test holds only that a candle appeared and that the replay's ticks advanced on the page.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { defaults, engineBenchmark, measureWholeProgram, prepareArchive, report } from '../../bench/web/whole-program.mjs';

const root = resolve(import.meta.dirname, '../..');
const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ?? join(companionPath, '../../tools/archive_writer/archive_writer');

const days = 2;
const ticksPerDay = 200_000;
let dir;

after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the launch reaches a candle and the top-speed replay reaches the page; the speed figures are printed', { timeout: 170000 }, async (t) => {
  const prepared = prepareArchive({ writerPath, days, ticksPerDay });
  dir = prepared.dir;
  const measured = await measureWholeProgram({ companionPath, dir, seconds: 5 });
  assert.ok(measured.launch.candles > 0, 'no candle on the chart');
  assert.ok(measured.replay.frames > 0, 'no state frame reached the page while playing');
  assert.ok(measured.replay.ticks > 0, 'the replay did not advance');
  const engine = engineBenchmark({ benchPath: defaults.benchPath, archive: prepared.archive });
  for (const line of report({ measured, engine, companionPath, days, ticksPerDay })) t.diagnostic(line);
});
