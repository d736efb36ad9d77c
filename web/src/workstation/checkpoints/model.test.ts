import { describe, expect, it } from 'vitest';
import {
  type Checkpoint,
  clampInspectorWidth,
  cleanupConfirm,
  cleanupMovedText,
  deleteMessage,
  effectiveSelection,
  filterCheckpoints,
  filtersActive,
  isAutomatic,
  keepSelection,
  monogram,
  readInspectorWidth,
  shownOrder,
  sortAndGroup,
  storedInspectorWidth,
  stripBars,
  symbolChoices,
} from './model';

const DAY = 86_400_000;
const T0 = Date.UTC(2024, 2, 4, 12); // Mon, Mar 4, 2024

let n = 0;
const cp = (over: Partial<Checkpoint> = {}): Checkpoint => {
  n += 1;
  return {
    file_path: `/ws/checkpoints/s${String(n).padStart(2, '0')}.json`,
    file_name: `s${n}.json`,
    session_name: `s${n}`,
    symbol: 'EURUSD',
    is_valid: true,
    deals_count: 1,
    open_positions_count: 0,
    saved_wall_msc: T0,
    saved_time_msc: T0,
    net_profit: 0,
    ...over,
  };
};

const names = (list: Checkpoint[]) => list.map((c) => c.session_name ?? c.file_name);

describe('filters', () => {
  const list = [
    cp({ session_name: 'alpha', symbol: 'EURUSD' }),
    cp({ session_name: 'beta', symbol: 'XAUUSD', deals_count: 0 }),
    cp({ session_name: 'gamma', symbol: 'EURUSD', superseded_by: 'gamma_1.json' }),
    cp({ session_name: undefined, file_name: 'broken.json', is_valid: false, deals_count: 0, symbol: '' }),
    cp({ session_name: 'delta', symbol: 'XAUUSD', deals_count: 0, open_positions_count: 2 }),
  ];
  const base = { search: '', symbol: 'ALL', tradedOnly: false, showSuperseded: false };
  it.each([
    ['hides superseded by default', base, ['alpha', 'beta', 'broken.json', 'delta']],
    ['shows them on request', { ...base, showSuperseded: true }, ['alpha', 'beta', 'gamma', 'broken.json', 'delta']],
    ['keeps one symbol', { ...base, symbol: 'XAUUSD' }, ['beta', 'delta']],
    ['traded only keeps unreadable files and open positions', { ...base, tradedOnly: true }, ['alpha', 'broken.json', 'delta']],
    ['searches name or symbol ignoring case', { ...base, search: '  XAU ' }, ['beta', 'delta']],
    ['searches names', { ...base, search: 'ALP' }, ['alpha']],
  ])('%s', (_name, filters, expected) => {
    expect(names(filterCheckpoints(list, filters))).toEqual(expected);
  });

  it('lists symbol choices and tells when filters are active', () => {
    expect(symbolChoices(list)).toEqual(['ALL', 'EURUSD', 'XAUUSD']);
    expect(filtersActive(base)).toBe(false);
    expect(filtersActive({ ...base, showSuperseded: true })).toBe(false);
    expect(filtersActive({ ...base, search: ' x ' })).toBe(true);
    expect(filtersActive({ ...base, tradedOnly: true })).toBe(true);
  });

  it('knows automatic saves', () => {
    expect(isAutomatic(cp({ session_name: 'autosave_EURUSD' }))).toBe(true);
    expect(isAutomatic(cp({ session_name: 's_1', persistent_session_id: 's_1' }))).toBe(true);
    expect(isAutomatic(cp({ session_name: '', persistent_session_id: '' }))).toBe(false);
  });
});

describe('sorting and groups', () => {
  it('groups by simulated UTC day, newest first, unreadable last by file name', () => {
    const list = [
      cp({ session_name: 'old', saved_time_msc: T0 - 2 * DAY }),
      cp({ session_name: 'new-late', saved_time_msc: T0 + 3600_000 }),
      cp({ session_name: 'new-early', saved_time_msc: T0 }),
      cp({ session_name: 'zero', saved_time_msc: 0 }),
      cp({ session_name: undefined, file_name: 'z.json', is_valid: false }),
      cp({ session_name: undefined, file_name: 'a.json', is_valid: false }),
    ];
    const groups = sortAndGroup(list, 'simDate');
    expect(groups.map((g) => [g.label, names(g.items)])).toEqual([
      ['Mon, Mar 4, 2024', ['new-late', 'new-early']],
      ['Sat, Mar 2, 2024', ['old']],
      ['Thu, Jan 1, 1970', ['zero']],
      ['Unreadable files', ['a.json', 'z.json']],
    ]);
  });

  it('groups by the local date of saving with a last "Date unknown" group', () => {
    const list = [
      cp({ session_name: 'unknown-a', saved_wall_msc: 0, saved_time_msc: T0 }),
      cp({ session_name: 'unknown-b', saved_wall_msc: -1, saved_time_msc: T0 + 1 }),
      cp({ session_name: 'mar4', saved_wall_msc: T0 }),
      cp({ session_name: 'mar5', saved_wall_msc: T0 + DAY }),
    ];
    const groups = sortAndGroup(list, 'saved', 'UTC');
    expect(groups.map((g) => [g.label, names(g.items)])).toEqual([
      ['Tue, Mar 5, 2024', ['mar5']],
      ['Mon, Mar 4, 2024', ['mar4']],
      ['Date unknown', ['unknown-b', 'unknown-a']],
    ]);
  });

  it('sorts performance and duration without groups, ties by saving time then path', () => {
    const list = [
      cp({ session_name: 'b', net_profit: 5, saved_wall_msc: T0, duration_ms: 10 }),
      cp({ session_name: 'a', net_profit: 5, saved_wall_msc: T0 + 1, duration_ms: 30 }),
      cp({ session_name: 'c', net_profit: -1, duration_ms: 20 }),
    ];
    expect(sortAndGroup(list, 'performance').map((g) => [g.label, names(g.items)])).toEqual([[null, ['a', 'b', 'c']]]);
    expect(names(shownOrder(sortAndGroup(list, 'duration')))).toEqual(['a', 'c', 'b']);
  });
});

describe('selection', () => {
  const order = ['a', 'b', 'c', 'd'];
  it.each([
    ['keeps a present path', 'b', ['a', 'b', 'c'], 'b'],
    ['deleting the selected one selects the one that followed it', 'b', ['a', 'c', 'd'], 'c'],
    ['deleting the last one selects the one before it', 'd', ['a', 'b', 'c'], 'c'],
    ['skips gone followers', 'b', ['a', 'd'], 'd'],
    ['nothing left', 'b', [], null],
  ])('%s', (_name, selected, present, expected) => {
    expect(keepSelection(selected, order, new Set(present))).toBe(expected);
  });

  it('falls back to the first shown checkpoint', () => {
    const list = [cp(), cp()];
    expect(effectiveSelection('/gone', list)).toBe(list[0]);
    expect(effectiveSelection(list[1].file_path, list)).toBe(list[1]);
    expect(effectiveSelection(null, [])).toBeNull();
  });
});

describe('row texts', () => {
  it.each([
    ['XAUUSD', ['XAU', 'USD']],
    ['US30', ['US30']],
    ['GER40.cash', ['GER40']],
    ['eurusd', ['eurus']],
    ['  ', ['?']],
  ])('monogram of %j', (symbol, lines) => expect(monogram(symbol)).toEqual(lines));

  it('words the delete confirmation', () => {
    expect(deleteMessage(cp({ session_name: 'run', symbol: '', deals_count: 1 }))).toBe(
      'Move run (Unknown, 1 deal) to the trash? It will be moved to the checkpoints/_trash folder and can be restored for 10 seconds.',
    );
    expect(deleteMessage(cp({ session_name: 'run', symbol: 'EURUSD', deals_count: 3 }))).toContain('(EURUSD, 3 deals)');
    expect(deleteMessage(cp({ file_name: 'x.json', is_valid: false }))).toBe(
      'Move x.json (unreadable file) to the trash? It will be moved to the checkpoints/_trash folder and can be restored for 10 seconds.',
    );
  });

  it('words the clean-up: 1 untraded and 2 superseded copies of 1536 bytes', () => {
    const text = cleanupConfirm({ candidates: [{ file_path: 'a' }, { file_path: 'b' }, { file_path: 'c' }], untraded_count: 1, superseded_count: 2, total_bytes: 1536 });
    expect(text.title).toBe('Move 3 checkpoints to trash?');
    expect(text.message).toBe(
      'Move 1 untraded session (older than 7 days) and 2 superseded autosave copies (1.50 KB) to the trash? Sessions with trades are moved only as superseded copies whose session is saved in a newer file; the running session and the staged checkpoint are never included.',
    );
    expect(cleanupConfirm({ candidates: [{ file_path: 'a' }], untraded_count: 0, superseded_count: 1, total_bytes: 0 }).message).toContain(
      '0 untraded sessions (older than 7 days) and 1 superseded autosave copy (0 B)',
    );
    expect(cleanupMovedText(3, 0)).toBe('Moved 3 checkpoints to the trash');
    expect(cleanupMovedText(1, 2)).toBe('Moved 1 checkpoint to the trash (2 refused)');
  });
});

describe('session-results strip', () => {
  it('shows the 32 most recently saved of 40, oldest leftmost, heights scaled to 17', () => {
    const list = Array.from({ length: 40 }, (_, i) => cp({ session_name: `r${i}`, saved_wall_msc: T0 + i, net_profit: i % 2 ? i : -i }));
    list.push(cp({ session_name: 'bad', is_valid: false, saved_wall_msc: T0 + 100 }));
    const bars = stripBars(list);
    expect(bars.length).toBe(32);
    expect(bars[0].checkpoint.session_name).toBe('r8');
    expect(bars[31].checkpoint.session_name).toBe('r39');
    expect(bars[31]).toMatchObject({ height: 17, direction: 'up' });
    expect(bars[0]).toMatchObject({ height: Math.round((8 / 39) * 17), direction: 'down' });
    expect(stripBars([cp({ net_profit: 0 })])[0]).toMatchObject({ height: 1, direction: 'flat' });
    expect(stripBars([cp({ net_profit: 100 }), cp({ net_profit: 0.01 })]).map((b) => b.height).sort()).toEqual([1, 17]);
  });
});

describe('inspector width', () => {
  it.each([
    [null, 500],
    ['600', 600],
    ['419', 500],
    ['641', 500],
    ['abc', 500],
  ])('stored %j reads %d', (stored, width) => expect(readInspectorWidth(stored)).toBe(width));

  it('clamps to 420 and the smaller of 640 and the container less 440', () => {
    expect(clampInspectorWidth(700, 2000)).toBe(640);
    expect(clampInspectorWidth(600, 1000)).toBe(560);
    expect(clampInspectorWidth(300, 2000)).toBe(420);
    expect(clampInspectorWidth(500, 800)).toBe(420);
    expect(storedInspectorWidth(700)).toBe('640');
  });
});
