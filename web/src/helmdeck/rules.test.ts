import { describe, expect, it } from 'vitest';
import {
  committed_size,
  inner_zoom,
  positions_text,
  reported_height,
  shield_zoom,
  shortcut_effect,
  size_text_ok,
  spread_text,
  zoom_warning,
  zoom_warning_due,
} from './rules';

describe('zoom shield', () => {
  it('undoes a web view zoom of 1.25', () => {
    const z = shield_zoom(760);
    expect(z).toBe(1.25);
    expect(inner_zoom(z)).toBe(0.8);
    // 74 logical pixels show as 59.2 page pixels; the report is logical again.
    expect(reported_height(59.2, z)).toBe(74);
    expect(reported_height(331.2, z)).toBe(414);
    expect(zoom_warning_due(z)).toBe(true);
    expect(zoom_warning(z)).toBe(
      '[Helmdeck] controller webview zoom is 1.2500, expected 1. The deck is compensating with a CSS-zoom shield.',
    );
  });

  it.each([
    [950, 1, null, false],
    [950 / 1.004, 1.004, null, false],
    [950 / 1.01, 1.01, 1 / 1.01, false],
    [100, 3, 1 / 3, true],
    [5000, 0.5, 2, true],
    [0, 1, null, false],
    [Number.NaN, 1, null, false],
  ])('client width %s gives shield %s and inner zoom %s', (width, shield, inner, warn) => {
    const z = shield_zoom(width);
    expect(z).toBeCloseTo(shield, 10);
    const zoom = inner_zoom(z);
    if (inner === null) expect(zoom).toBeNull();
    else expect(zoom).toBeCloseTo(inner, 10);
    expect(zoom_warning_due(z)).toBe(warn);
  });

  it.each([
    [74, 1, 74],
    [74.004, 1, 74],
    [74.02, 1, 75],
    [0, 1, 0],
    [74, Number.NaN, 0],
    [-3, 1, 0],
  ])('height %s at shield %s reports %s', (h, z, out) => expect(reported_height(h, z)).toBe(out));
});

describe('size field', () => {
  it.each([
    ['', true],
    ['12', true],
    ['1.25', true],
    ['.5', true],
    [' 3 ', true],
    ['1.2.3', false],
    ['1a', false],
    ['-1', false],
    ['1e3', false],
  ])('keystroke leaving %j is accepted: %s', (text, ok) => expect(size_text_ok(text)).toBe(ok));

  it.each([
    ['', 'LOTS', null],
    ['  ', 'PERCENT', null],
    ['0', 'LOTS', 0.01],
    ['250', 'PERCENT', 100],
    ['250', 'CASH', 250],
    ['1.234', 'LOTS', 1.23],
    ['.', 'LOTS', 0.01],
  ] as const)('commit of %j in %s gives %s', (text, mode, value) => expect(committed_size(text, mode)).toBe(value));
});

it('writes the spread and the position count', () => {
  expect(spread_text(1.1, 1.10012, 0.0001, false)).toBe('1.2p');
  expect(spread_text(1.1, 1.10012, 0, false)).toBe('--');
  expect(spread_text(1.1, 1.10012, 0.0001, true)).toBe('--');
  expect([positions_text(0), positions_text(1), positions_text(3)]).toEqual(['Flat', '1 position', '3 positions']);
});

describe('keyboard shortcuts', () => {
  const open = { transport: false, stepBack: false, orders: false };
  const ctx = (change: Partial<Parameters<typeof shortcut_effect>[2]> = {}) => ({
    staged: false,
    pointer: false,
    overlayActive: false,
    locks: open,
    ...change,
  });
  const ended = { transport: true, stepBack: true, orders: true };
  const challenge = { transport: false, stepBack: true, orders: false };

  it.each([
    ['Escape', ctx({ staged: true, pointer: true, overlayActive: true }), 'cancelStaging'],
    ['Escape', ctx({ pointer: true, overlayActive: true }), 'cancelPointer'],
    ['Escape', ctx(), 'hide'],
    ['Escape', ctx({ locks: ended }), 'hide'],
    ['Enter', ctx({ staged: true, overlayActive: true }), 'confirmStaged'],
    ['Enter', ctx({ pointer: true }), 'confirmPointer'],
    ['Enter', ctx({ staged: true, locks: ended }), 'swallow'],
    ['Enter', ctx(), null],
    [' ', ctx({ staged: true, overlayActive: true }), 'swallow'],
    [' ', ctx({ locks: ended }), 'swallow'],
    [' ', ctx(), 'playToggle'],
    ['ArrowRight', ctx({ locks: challenge }), 'stepForward'],
    ['ArrowRight', ctx({ overlayActive: true }), 'swallow'],
    ['ArrowLeft', ctx({ locks: challenge }), 'swallow'],
    ['ArrowLeft', ctx(), 'stepBackward'],
    ['a', ctx(), null],
  ] as const)('%j in %o: %s', (key, c, effect) => expect(shortcut_effect(key, '', c)).toBe(effect));

  it('treats the keypad Enter as Enter', () => {
    expect(shortcut_effect('Unidentified', 'NumpadEnter', ctx({ staged: true }))).toBe('confirmStaged');
  });
});
