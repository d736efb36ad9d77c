import { describe, expect, it } from 'vitest';
import {
  addCommand,
  compositeCommand,
  type DrawingCommand,
  DrawingCommandStack,
  MAX_COMMANDS,
  removeCommand,
  removeMatchingCommand,
  replaceCommand,
  setAnchorsCommand,
  setHiddenCommand,
  setLockedCommand,
  setTextCommand,
  setZOrderCommand,
  stylePatchCommand,
  zOrderAfterMove,
} from './commands';
import { defaultVisibility, type Drawing } from './document';
import { isShown, resolutionOf, visibleAt } from './visibility';

const d = (id: string, z: number, extra: Partial<Drawing> = {}): Drawing => ({
  id,
  kind: 'trendline',
  anchors: [
    { t_msc: 1, price: 1 },
    { t_msc: 2, price: 2 },
  ],
  style: { color: '#fff', levels: [{ coeff: 0.5 }] },
  z,
  ...extra,
});
const base = () => [d('a', 1), d('b', 2, { locked: false, text: 'hi' }), d('c', 3)];

describe('drawing commands', () => {
  const cases: [string, DrawingCommand, (list: Drawing[]) => void][] = [
    ['add', addCommand(d('n', 9)), (l) => expect(l.map((x) => x.id)).toEqual(['a', 'b', 'c', 'n'])],
    ['remove', removeCommand('b'), (l) => expect(l.map((x) => x.id)).toEqual(['a', 'c'])],
    ['set anchors', setAnchorsCommand('a', [{ t_msc: 5, price: 5 }]), (l) => expect(l[0].anchors).toEqual([{ t_msc: 5, price: 5 }])],
    ['set text on a drawing without text', setTextCommand('a', 'new'), (l) => expect(l[0].text).toBe('new')],
    ['style patch', stylePatchCommand('c', { color: '#000', lineWidth: 3 }), (l) => expect(l[2].style).toMatchObject({ color: '#000', lineWidth: 3, levels: [{ coeff: 0.5 }] })],
    ['replace', replaceCommand(d('b', 0, { kind: 'ray' })), (l) => expect(l.map((x) => `${x.id}:${x.kind}`)).toEqual(['b:ray', 'a:trendline', 'c:trendline'])],
    ['set locked on a drawing without the key', setLockedCommand('a', true), (l) => expect(l[0].locked).toBe(true)],
    ['set hidden', setHiddenCommand('b', true), (l) => expect(l[1].hidden).toBe(true)],
    ['set z order', setZOrderCommand(new Map([['a', 5]])), (l) => expect(l.map((x) => x.id)).toEqual(['b', 'c', 'a'])],
    ['remove matching', removeMatchingCommand((x) => x.id !== 'b'), (l) => expect(l.map((x) => x.id)).toEqual(['b'])],
    ['composite', compositeCommand([removeCommand('a'), setTextCommand('b', 'x')]), (l) => expect(l.map((x) => `${x.id}:${x.text ?? ''}`)).toEqual(['b:x', 'c:'])],
  ];
  it.each(cases)('%s applies, and its undo restores the list exactly', (_name, command, check) => {
    const before = base();
    const snapshot = structuredClone(before);
    const after = command.apply(before);
    check(after);
    expect(before).toEqual(snapshot); // the input list is never changed
    expect(command.undo(after)).toEqual(snapshot);
  });

  it('keeps at most 100 commands and empties the redo list on a new one', () => {
    const stack = new DrawingCommandStack();
    let list: Drawing[] = [];
    for (let i = 0; i < MAX_COMMANDS + 1; i += 1) list = stack.execute(addCommand(d(`d${i}`, i)), list);
    expect(stack.size).toBe(MAX_COMMANDS);
    for (let i = 0; i < MAX_COMMANDS; i += 1) list = stack.undo(list)!;
    expect(list.map((x) => x.id)).toEqual(['d0']); // the oldest add fell off the stack
    expect(stack.undo(list)).toBeNull();
    list = stack.redo(list)!;
    expect(stack.canRedo).toBe(true);
    list = stack.execute(removeCommand('d0'), list);
    expect(stack.canRedo).toBe(false);
    expect(stack.redo(list)).toBeNull();
  });

  it.each([
    ['up', 'a', ['b', 'a', 'c']],
    ['down', 'c', ['a', 'c', 'b']],
    ['front', 'a', ['b', 'c', 'a']],
    ['back', 'c', ['c', 'a', 'b']],
  ] as const)('moves %s in the z order', (move, id, order) => {
    const z = zOrderAfterMove(base(), id, move)!;
    expect([...z.entries()].sort((x, y) => x[1] - y[1]).map(([k]) => k)).toEqual(order);
  });

  it('leaves the z order alone at an end, with one drawing, and for overlays', () => {
    expect(zOrderAfterMove(base(), 'c', 'up')).toBeNull();
    expect(zOrderAfterMove([d('a', 1)], 'a', 'back')).toBeNull();
    expect(zOrderAfterMove([...base(), d('o', 0, { layer: 'trading-overlays' })], 'o', 'front')).toBeNull();
  });
});

describe('visibility at a timeframe', () => {
  const only = (unit: 'hours' | 'minutes' | 'months', from: number, to: number) => {
    const v = defaultVisibility();
    v.hours.on = v.minutes.on = v.months.on = false;
    v[unit] = { on: true, from, to };
    return v;
  };
  it.each([
    ['H12', only('hours', 12, 12), true],
    ['H12', only('hours', 1, 11), false],
    ['M45', only('minutes', 45, 45), true],
    ['M45', only('hours', 1, 24), false],
    ['MN1', only('months', 1, 1), true],
    ['H4', only('minutes', 1, 59), false],
  ] as const)('%s with %j shows: %s', (tf, v, shown) => {
    expect(visibleAt(v, resolutionOf(tf))).toBe(shown);
  });

  it.each([
    ['90', 'hours', 2],
    ['1T', 'ticks', null],
    ['abc', null, null],
  ] as const)('reads the resolution "%s"', (resolution, unit, n) => {
    const v = defaultVisibility();
    if (unit === 'hours') {
      v.hours = { on: true, from: n!, to: n! };
      expect(visibleAt(v, resolution)).toBe(true); // 90 minutes rounds to 2 hours
    } else if (unit === 'ticks') {
      v.ticks = false;
      expect(visibleAt(v, resolution)).toBe(false);
    } else {
      v.minutes.on = v.hours.on = false;
      expect(visibleAt(v, resolution)).toBe(true); // unreadable: shown
    }
  });

  it('hides hidden drawings always and the drawings layer under hide-all', () => {
    const opts = { hideAll: true, resolution: '60' };
    expect(isShown(d('a', 1), opts)).toBe(false);
    expect(isShown(d('o', 1, { layer: 'trading-overlays' }), opts)).toBe(true);
    expect(isShown(d('h', 1, { hidden: true }), { hideAll: false, resolution: null })).toBe(false);
  });
});
