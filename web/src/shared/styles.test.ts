// The shared stylesheet compiled by Tailwind itself: every design token gives its utility with
// the token's name and value.
/// <reference types="node" />
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { compile } from 'tailwindcss';
import { beforeAll, describe, expect, it } from 'vitest';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

let build: (candidates: string[]) => string;

beforeAll(async () => {
  const source = await readFile(resolve(here, 'styles.css'), 'utf8');
  const compiler = await compile(source, {
    base: here,
    loadStylesheet: async (id, base) => {
      const path = id === 'tailwindcss' ? require.resolve('tailwindcss/index.css') : resolve(base, id);
      return { path, base: dirname(path), content: await readFile(path, 'utf8') };
    },
  });
  build = (candidates) => compiler.build(candidates);
});

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
// The body of the rule of one utility class, as Tailwind writes it.
function ruleOf(css: string, cls: string): string {
  const selector = `.${cls.replace(/[/:.]/g, (c) => `\\${c}`)}`;
  const match = new RegExp(`${escape(selector)} \\{([^}]*)\\}`).exec(css);
  return match ? match[1] : '';
}

const COLOURS: [string, string][] = [
  ['zelk-bg', '#131722'],
  ['zelk-card', '#222733'],
  ['zelk-surface', '#2e3442'],
  ['zelk-surface-hover', '#3a4252'],
  ['zelk-surface-pressed', '#1b2029'],
  ['zelk-border', '#4a5163'],
  ['zelk-border-muted', '#3c4252'],
  ['zelk-text-strong', '#f2f5fa'],
  ['zelk-text-primary', '#e0e3eb'],
  ['zelk-text-secondary', '#98a1b0'],
  ['zelk-text-muted', '#7d8797'],
  ['zelk-accent', '#39c6a3'],
  ['zelk-action', '#1f3f3b'],
  ['zelk-action-border', '#4a8f86'],
  ['zelk-focus', '#4a8f86'],
  ['zelk-buy', '#2472c8'],
  ['zelk-buy-light', '#3a8fe0'],
  ['zelk-sell', '#dc3c3c'],
  ['zelk-sell-light', '#f06565'],
  ['zelk-success', '#2ea064'],
  ['zelk-scrim', '#080a0f'],
  ['zelk-ribbon-asia', '#5f9ea0'],
  ['zelk-ribbon-london', '#228b22'],
  ['zelk-ribbon-ny', '#ff8c00'],
  ['zelk-ribbon-nyse', '#b4283c'],
  ['zelk-ribbon-overlap', '#daa520'],
  ['zelk-ribbon-pacific', '#2f4f4f'],
  ['zelk-ribbon-needle', '#dc143c'],
];

describe('colour tokens', () => {
  it.each(COLOURS)('%s is %s as background, text, borders, divider and accent', (token, value) => {
    const uses: [string, string][] = [
      [`bg-${token}`, 'background-color'],
      [`text-${token}`, 'color'],
      [`border-${token}`, 'border-color'],
      [`border-l-${token}`, 'border-left-color'],
      [`border-b-${token}`, 'border-bottom-color'],
      [`accent-${token}`, 'accent-color'],
    ];
    const css = build([...uses.map(([cls]) => cls), `divide-${token}`]);
    expect(css).toContain(`--color-${token}: ${value};`);
    for (const [cls, property] of uses) expect(ruleOf(css, cls)).toContain(`${property}: var(--color-${token});`);
    expect(css).toMatch(new RegExp(`\\.divide-${token}[^{]*\\{[^}]*border-color: var\\(--color-${token}\\)`));
  });

  it.each(['10', '35', '50', '80'])('takes the opacity step /%s', (step) => {
    const css = build([`bg-zelk-scrim/${step}`]);
    expect(ruleOf(css, `bg-zelk-scrim/${step}`)).toContain(`color-mix(in oklab, var(--color-zelk-scrim) ${step}%, transparent)`);
  });
});

describe('other tokens', () => {
  it.each([
    ['rounded-zelk-control', '--radius-zelk-control: 6px;', 'border-radius: var(--radius-zelk-control);'],
    ['rounded-zelk-panel', '--radius-zelk-panel: 10px;', 'border-radius: var(--radius-zelk-panel);'],
    ['shadow-zelk-panel', '0 1px 2px var(--tw-shadow-color, rgb(0 0 0 / 0.32))', 'box-shadow:'],
    ['shadow-zelk-raised', '0 8px 24px var(--tw-shadow-color, rgb(0 0 0 / 0.44))', 'box-shadow:'],
    ['duration-ws-fast', '--transition-duration-ws-fast: 0.12s;', 'transition-duration: var(--transition-duration-ws-fast);'],
    ['duration-ws-base', '--transition-duration-ws-base: 0.18s;', 'transition-duration: var(--transition-duration-ws-base);'],
    ['ease-ws', '--ease-ws: cubic-bezier(0.2, 0, 0, 1);', 'transition-timing-function: var(--ease-ws);'],
    ['font-sans', "--font-sans: 'Segoe UI', -apple-system, BlinkMacSystemFont, Roboto, 'DejaVu Sans', sans-serif;", 'font-family: var(--font-sans);'],
    ['font-mono', "--font-mono: Consolas, 'DejaVu Sans Mono', 'Courier New', monospace;", 'font-family: var(--font-mono);'],
    ['animate-zelk-pulse', '--animate-zelk-pulse: zelk-pulse 1.6s ease-in-out infinite;', 'animation: var(--animate-zelk-pulse);'],
  ])('%s', (cls, declared, used) => {
    const css = build([cls]);
    expect(css).toContain(declared);
    expect(ruleOf(css, cls)).toContain(used);
  });

  it.each([
    ['ws-display', '22px', '28px', '-0.01em'],
    ['ws-title', '18px', '24px', '-0.01em'],
    ['ws-section', '14px', '20px', null],
    ['ws-body', '13px', '20px', null],
    ['ws-label', '12px', '16px', null],
    ['ws-meta', '11px', '15px', null],
  ])('text-%s is %s / %s', (token, size, line, spacing) => {
    const css = build([`text-${token}`]);
    expect(css).toContain(`--text-${token}: ${size};`);
    expect(css).toContain(`--text-${token}--line-height: ${line};`);
    expect(ruleOf(css, `text-${token}`)).toContain(`font-size: var(--text-${token});`);
    if (spacing) expect(css).toContain(`--text-${token}--letter-spacing: ${spacing};`);
  });

  it('pulses between full and 0.45 opacity', () => {
    const css = build(['animate-zelk-pulse']);
    expect(css).toMatch(/@keyframes zelk-pulse \{\s*0%, 100% \{\s*opacity: 1;\s*\}\s*50% \{\s*opacity: 0\.45;/);
  });
});

describe('base rules', () => {
  it('cut every motion short when the user asks for reduced motion', () => {
    const css = build(['motion-reduce:transition-none']);
    const reduced = /@media \(prefers-reduced-motion: reduce\) \{\s*\*, \*::before, \*::after \{([^}]*)\}/.exec(css);
    expect(reduced?.[1]).toContain('animation-duration: 0.01ms !important;');
    expect(reduced?.[1]).toContain('animation-iteration-count: 1 !important;');
    expect(reduced?.[1]).toContain('transition-duration: 0.01ms !important;');
    expect(reduced?.[1]).toContain('scroll-behavior: auto !important;');
    expect(css).toMatch(/@media \(prefers-reduced-motion: reduce\) \{\s*\.motion-reduce\\:transition-none \{\s*transition-property: none;/);
  });

  it('keep the dark page, the focus ring and the grow-upwards rule', () => {
    const css = build([]);
    expect(css).toContain('color-scheme: dark;');
    expect(css).toMatch(/:focus-visible \{\s*outline: 2px solid #3a6e67;\s*outline-offset: 2px;\s*border-radius: 4px;/);
    expect(css).toContain("#root:has(> [data-grow='up'])");
    expect(css).toContain('background: #3a6e6757;');
    for (const cls of ['.stepper-wrap', '.stepper-btn', '.stepper-val', '.row-progress-wrap', '.row-progress-text', '.num-cell', '.tnum']) {
      expect(css).toContain(`${cls} {`);
    }
  });
});
