import { describe, expect, it, vi } from 'vitest';
import { createSimStore } from '../shared/store';
import { MemoryStorage } from '../shared/testing/memoryStorage';
import { chartDrawerHandlers } from './deckHandlers';

function rig(positions: number[] = [7]) {
  const store = createSimStore({ storage: null });
  store.setState({ positions: positions.map((ticket) => ({ ticket })) as never });
  const sent: unknown[] = [];
  const actions = {
    dispatch: vi.fn(async (action: unknown) => {
      sent.push(action);
      return null;
    }),
    dispatchAfterPause: vi.fn(async (action: unknown) => {
      sent.push(['after pause', action]);
      return null;
    }),
  };
  const storage = new MemoryStorage();
  const openEnd = vi.fn();
  let name = '';
  const h = chartDrawerHandlers({ actions, store, storage, checkpointName: () => name, openEndSession: openEnd });
  return { h, sent, store, storage, openEnd, setName: (n: string) => (name = n) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('chart drawer actions', () => {
  it.each([
    ['break-even on a position', (h: ReturnType<typeof rig>['h']) => h.onRowAction('BREAKEVEN', 7), [{ SetPositionBreakEven: { ticket: 7 } }]],
    ['another row action closes it', (h: ReturnType<typeof rig>['h']) => h.onRowAction('CLOSE', 7), [{ ClosePositionFull: { ticket: 7 } }]],
    ['a ticket of 0 is ignored', (h: ReturnType<typeof rig>['h']) => h.onRowAction('CLOSE', 0), []],
    ['partial close inside (0, 100)', (h: ReturnType<typeof rig>['h']) => h.onPartialClose(7, 25), [{ ClosePositionPartialByPercent: { ticket: 7, percent: 25 } }]],
    ['partial close of 100 is refused', (h: ReturnType<typeof rig>['h']) => h.onPartialClose(7, 100), []],
    ['partial close of NaN is refused', (h: ReturnType<typeof rig>['h']) => h.onPartialClose(7, Number.NaN), []],
    ['cancel a pending order', (h: ReturnType<typeof rig>['h']) => h.onCancelPending(9), [{ CancelPendingOrder: { ticket: 9 } }]],
    ['bulk close', (h: ReturnType<typeof rig>['h']) => h.onBulkClose(2), [{ CloseBulkPositions: { filter_mode: 2 } }]],
    ['arm pending modification pauses first', (h: ReturnType<typeof rig>['h']) => h.onArmPending(9), [['after pause', { ArmPendingOrderModification: { ticket: 9 } }]]],
    ['arm both levels of an unknown position does nothing', (h: ReturnType<typeof rig>['h']) => h.onArmBoth(8), []],
  ])('%s', async (_name, act, expected) => {
    const { h, sent } = rig();
    act(h);
    await settle();
    expect(sent).toEqual(expected);
  });

  it('arms both levels after the pause: stop-loss, then take-profit', async () => {
    const { h, sent } = rig();
    h.onArmBoth(7);
    await settle();
    expect(sent).toEqual([['after pause', { SeedModificationLeg: { ticket: 7, is_sl: true } }], { SeedModificationLeg: { ticket: 7, is_sl: false } }]);
  });

  it('saves a checkpoint under the trimmed name, "auto_checkpoint" when empty', () => {
    const { h, sent, setName } = rig();
    h.onSaveCheckpoint();
    setName('  before NFP ');
    h.onSaveCheckpoint();
    expect(sent).toEqual([{ SaveCheckpoint: { checkpoint_name: 'auto_checkpoint' } }, { SaveCheckpoint: { checkpoint_name: 'before NFP' } }]);
  });

  it('flips and stores the page switches without sending anything', () => {
    const { h, sent, store, storage } = rig();
    h.onNewsToggle();
    h.onDealHistoryToggle();
    h.onAutoPauseToggle();
    h.onPnlMode('PIPS');
    h.onImpactFilterChange(3);
    expect(store.getState()).toMatchObject({ isNewsVisible: false, isDealHistoryVisible: false, isAutoPauseOnStep: true, pnlMode: 'PIPS', newsMinImpact: 3 });
    expect(Object.fromEntries(storage.items)).toEqual({ zelk_cfg_news: '0', zelk_cfg_deal_history: '0', zelk_cfg_autopause: '1', zelk_cfg_pnl_mode: 'PIPS' });
    expect(sent).toEqual([]);
  });
});
