// The chart page outside the window host (its fixture clients), served from a built page set
// and opened in headless Chromium, for the browser benchmarks; and their frame-time figures.
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { serveFolder } from '../../tests/e2e/support/static-server.mjs';

const root = resolve(import.meta.dirname, '../..');
const require = createRequire(join(root, 'web/package.json'));
const { chromium } = require('playwright-core');

// `distArg`: the built page set (default: the dev build's). Exits with 2 when it has no chart
// page. Answers the page once it shows bars, and `close` for the browser and the server.
export async function openFixtureChart(distArg) {
  const dist = resolve(distArg ?? join(root, 'build/dev/src/host/web_dist'));
  if (!existsSync(join(dist, 'ui/chart.html'))) {
    console.error(`no built chart page in ${dist}`);
    process.exit(2);
  }
  const server = await serveFolder(dist);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
  await page.goto(`http://127.0.0.1:${server.address().port}/ui/chart.html`);
  await page.waitForFunction(() => window.__velmoraChart && Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0);
  return {
    page,
    close: async () => {
      await browser.close();
      server.close();
    },
  };
}

export const quantiles = (list) => {
  const s = [...list].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, p50: q(0.5), p95: q(0.95), p99: q(0.99), max: s[s.length - 1] };
};
