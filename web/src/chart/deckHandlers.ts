// What the chart's drawer and row actions do. Every engine action goes out with origin Chart;
// unlike the Helmdeck, the news and deal-history switches only change the page (the chart draws
// them itself) and tell no terminal.
import type { DeckActions } from '../shared/deck';
import { Actions, challenge_locks } from '../shared/intents';
import { STORAGE_KEYS, type StorageLike, flagText, writeKey } from '../shared/storage';
import type { SimStore } from '../shared/store';

export interface ChartDrawerHandlerDeps {
  actions: Pick<DeckActions, 'dispatch' | 'dispatchAfterPause'>;
  store: SimStore;
  storage: StorageLike | null;
  checkpointName(): string;
  openEndSession(): void;
}

export function chartDrawerHandlers(deps: ChartDrawerHandlerDeps) {
  const { actions, store, storage } = deps;
  const st = () => store.getState();
  const locks = () => challenge_locks(st().challenge);
  return {
    onRowAction: (kind: 'BREAKEVEN' | 'CLOSE', ticket: number) => {
      if (!(ticket > 0)) return;
      void actions.dispatch(kind === 'BREAKEVEN' ? Actions.setPositionBreakEven(ticket) : Actions.closePositionFull(ticket));
    },
    // Pauses a playing replay first (tracked as a pending playback change), then both legs.
    onArmBoth: (ticket: number) => {
      if (locks().orders || !st().positions.some((p) => p.ticket === ticket)) return;
      void actions
        .dispatchAfterPause(Actions.seedModificationLeg(ticket, true))
        .then(() => actions.dispatch(Actions.seedModificationLeg(ticket, false)));
    },
    onPartialClose: (ticket: number, percent: number) => {
      if (typeof percent === 'number' && Number.isFinite(percent) && percent > 0 && percent < 100) {
        void actions.dispatch(Actions.closePositionPartialByPercent(ticket, percent));
      }
    },
    onArmPending: (ticket: number) => {
      if (locks().orders || st().stagedRiskOrder) return;
      void actions.dispatchAfterPause(Actions.armPendingOrderModification(ticket));
    },
    onCancelPending: (ticket: number) => {
      if (ticket > 0) void actions.dispatch(Actions.cancelPendingOrder(ticket));
    },
    onBulkClose: (mode: 1 | 2) => void actions.dispatch(Actions.closeBulkPositions(mode)),
    onPnlMode: (mode: 'CASH' | 'PIPS') => {
      st().setPnlMode(mode);
      writeKey(storage, STORAGE_KEYS.pnlMode, mode);
    },
    onAutoPauseToggle: () => {
      const on = !st().isAutoPauseOnStep;
      st().setAutoPauseOnStep(on);
      writeKey(storage, STORAGE_KEYS.autopause, flagText(on));
    },
    onSaveCheckpoint: () => {
      const name = deps.checkpointName().trim();
      void actions.dispatch(Actions.saveCheckpoint(name === '' ? 'auto_checkpoint' : name));
    },
    onNewsToggle: () => {
      const on = !st().isNewsVisible;
      st().setNewsVisible(on);
      writeKey(storage, STORAGE_KEYS.news, flagText(on));
    },
    onDealHistoryToggle: () => {
      const on = !st().isDealHistoryVisible;
      st().setDealHistoryVisible(on);
      writeKey(storage, STORAGE_KEYS.dealHistory, flagText(on));
    },
    onImpactFilterChange: (threshold: number) => st().setNewsMinImpact(threshold),
    onEndSession: () => deps.openEndSession(),
  };
}
