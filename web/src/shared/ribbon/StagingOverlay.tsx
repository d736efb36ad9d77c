// The staging and modification overlay over the deck's bar: the staged order (or the position
// whose stop and target lines are being edited), its risk and reward, and the controls that
// change, confirm or cancel it.
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import type { DeckActions } from '../deck';
import { Actions, type IntentOrigin } from '../intents';
import { Button } from '../ui/primitives';
import { cx, usePieceStore, useSessionEnv, useSim } from './context';
import {
  SNAP_RATIOS,
  can_confirm,
  lots_text,
  overlay_flags,
  overlay_model,
  overlay_title,
  parse_price_edit,
  ratio_view,
  risk_text,
  snap_target,
  target_text,
} from './staging';

const RATIO_TONE = { success: 'text-zelk-success', amber: 'text-amber-400', loss: 'text-zelk-sell-light', muted: 'text-zelk-text-muted' };

// A price field: shows the committed price; an edit starts from it, Enter leaves, leaving commits.
function PriceField({
  label,
  title,
  price,
  digits,
  onCommit,
}: {
  label: string;
  title: string;
  price: number;
  digits: number;
  onCommit: (text: string) => void;
}) {
  const [edit, setEdit] = useState<string | null>(null);
  const shown = price > 0 ? price.toFixed(digits) : '';
  return (
    <label className="flex items-center gap-1 text-ws-meta text-zelk-text-secondary">
      {label}
      <input
        type="number"
        title={title}
        aria-label={title}
        step={(1 / 10 ** digits).toFixed(digits)}
        value={edit ?? shown}
        onFocus={(e) => {
          setEdit(shown);
          e.currentTarget.select();
        }}
        onChange={(e) => setEdit(e.currentTarget.value)}
        onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
          if (e.key === 'Enter') e.currentTarget.blur();
        }}
        onBlur={() => {
          if (edit !== null) onCommit(edit);
          setEdit(null);
        }}
        className="tnum h-6 w-[88px] rounded-zelk-control border border-zelk-border bg-zelk-surface px-1 text-ws-label text-zelk-text-strong outline-none focus:border-zelk-focus"
      />
    </label>
  );
}

const small = 'h-6 rounded-zelk-control border border-zelk-border-muted bg-zelk-surface px-1.5 text-ws-meta text-zelk-text-primary hover:bg-zelk-surface-hover';

export function StagingOverlay({
  actions,
  origin = 'Helmdeck',
  compact = false,
  notice,
  onDismissNotice,
}: {
  actions: DeckActions;
  origin?: IntentOrigin;
  compact?: boolean;
  notice?: string | null;
  onDismissNotice?: () => void;
}) {
  const env = useSessionEnv();
  const store = usePieceStore();
  const staged = useSim((s) => s.stagedRiskOrder);
  const projections = useSim((s) => s.protectionProjections);
  const pointer = useSim((s) => s.activePointerTicket);
  const positions = useSim((s) => s.positions);
  const simState = useSim((s) => s.simState);
  const storeNotice = useSim((s) => s.commandNotice?.message ?? null);
  const [confirming, setConfirming] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  // The confirmation also ends when the staged order disappears.
  useEffect(() => {
    if (!staged) setConfirming(false);
  }, [staged]);

  const model = overlay_model({ stagedRiskOrder: staged, protectionProjections: projections, activePointerTicket: pointer, positions, simState });
  if (!model) return null;

  const send = (action: Parameters<DeckActions['dispatch']>[0]) => actions.dispatch(action, origin);
  const target = staged ? staged.targetTicket : 0;
  const text = notice ?? storeNotice;
  const dismiss = onDismissNotice ?? (() => store.getState().clearCommandNotice());
  const ratio = ratio_view(model);
  const price = (v: number) => v.toFixed(model.digits);

  // A staged order takes its new target directly. A position being modified gets its target
  // leg moved there, as a drag of its line would, and the trader confirms it as after a drag;
  // where the page cannot move legs (an MT5 session's deck) the buttons are not offered.
  const report = env.reportPointerPrice;
  const canSnap = model.stop > 0 && (model.mode !== 'modification' || report !== undefined);
  const snap = (r: number) => {
    const tp = snap_target(model.side, model.reference, model.stop, r, model.digits);
    if (tp === null) return;
    if (model.mode !== 'modification') {
      void send(Actions.updateStagedTakeProfit(target, tp));
      return;
    }
    const s = store.getState();
    report?.({ session_id: s.lastAcceptedSessionId, revision: s.domainRevision, ticket: model.ticket, is_sl: false, price: tp }).catch(
      (error: unknown) => s.setCommandNotice(`Snap TP failed: ${error instanceof Error ? error.message : String(error)}`),
    );
  };
  const confirm = async () => {
    const now = store.getState().stagedRiskOrder;
    if (!can_confirm(now) || !now) return;
    setConfirming(true);
    await send(Actions.confirmStagedOrder(now.targetTicket));
    if (mounted.current) setConfirming(false);
  };
  const cancel = () => {
    void send(Actions.cancelStaging(target));
    void env.updateDragCandidate(null).catch(() => {});
  };
  const snaps = canSnap && (
    <span className="flex gap-0.5">
      {SNAP_RATIOS.map((s) => (
        <button key={s.label} type="button" className={small} title={`Snap TP to ${s.label}`} onClick={() => snap(s.r)}>
          {s.label}
        </button>
      ))}
    </span>
  );

  return (
    <div
      data-testid="staging-overlay"
      data-mode={model.mode}
      className={cx('absolute inset-0 z-40 flex flex-col justify-center gap-1 border-2 bg-zelk-bg px-3', model.side === 'BUY' ? 'border-zelk-buy' : 'border-zelk-sell', compact && 'px-2')}
    >
      <div className={cx('flex items-center gap-3 whitespace-nowrap', compact ? 'text-ws-meta' : 'text-ws-label')}>
        <span data-testid="overlay-title" className={cx('font-bold', model.side === 'BUY' ? 'text-zelk-buy-light' : 'text-zelk-sell-light')}>
          {overlay_title(model)}
        </span>
        {model.pending && <span className="tnum text-zelk-text-secondary">Entry @ {price(model.trigger)}</span>}
        <span className="tnum text-zelk-text-primary">{lots_text(model)}</span>
        <span data-testid="overlay-risk" className="tnum text-zelk-text-primary">
          {risk_text(model)}
        </span>
        <span className="tnum text-zelk-text-primary">{target_text(model)}</span>
        <span className={cx('tnum font-semibold', RATIO_TONE[ratio.tone])}>{ratio.text}</span>
        {overlay_flags(model).map((f) => (
          <span key={f} className="font-semibold text-amber-400">
            {f}
          </span>
        ))}
        {text && (
          <span className="ml-auto flex min-w-0 items-center gap-1 text-zelk-sell-light" title={text}>
            <span className="truncate">{text}</span>
            <button type="button" title="Dismiss notice" className="px-1" onClick={dismiss}>
              ✕
            </button>
          </span>
        )}
      </div>
      <div className="flex items-center gap-2 whitespace-nowrap">
        {model.mode === 'modification' ? (
          <>
            {model.stop > 0 ? (
              <span className="flex items-center gap-1 text-ws-meta text-zelk-text-secondary">
                SL: <span className="tnum text-zelk-text-primary">{price(model.stop)}</span>
                <button type="button" className={small} title="Move the stop: spawn a pointer line here, then drag it" onClick={() => void send(Actions.seedModificationLeg(model.ticket, true))}>
                  move
                </button>
                <button type="button" className={small} title="Clear Stop Loss" onClick={() => void actions.handleClearModifyLeg(true)}>
                  x
                </button>
              </span>
            ) : (
              <button type="button" className={small} onClick={() => void send(Actions.seedModificationLeg(model.ticket, true))}>
                + Add Stop Loss
              </button>
            )}
            {model.target !== null ? (
              <span className="flex items-center gap-1 text-ws-meta text-zelk-text-secondary">
                TP: <span className="tnum text-zelk-text-primary">{price(model.target)}</span>
                <button type="button" className={small} title="Move the target: spawn a pointer line here, then drag it" onClick={() => void send(Actions.seedModificationLeg(model.ticket, false))}>
                  move
                </button>
                <button type="button" className={small} title="Clear Take Profit" onClick={() => void actions.handleClearModifyLeg(false)}>
                  x
                </button>
                {snaps}
              </span>
            ) : (
              <button type="button" className={small} onClick={() => void send(Actions.seedModificationLeg(model.ticket, false))}>
                + Add Take Profit
              </button>
            )}
            <span className="ml-auto flex gap-1">
              <Button variant="success" size="hudSm" title="Place the levels the pointer lines are asking for" onClick={() => void actions.handleConfirmModify()}>
                CONFIRM (Enter)
              </Button>
              <Button variant="secondary" size="hudSm" title="Discard the pointer lines. Committed protection is untouched." onClick={() => void actions.handleCancelModify()}>
                CANCEL (Esc)
              </Button>
            </span>
          </>
        ) : (
          <>
            {model.pending && (
              <PriceField
                label="Entry:"
                title="Staged entry trigger price"
                price={model.trigger}
                digits={model.digits}
                onCommit={(t) => {
                  const v = parse_price_edit(t, false);
                  if (v !== null) void send(Actions.updateStagedPendingPrice(target, v));
                }}
              />
            )}
            {model.pending && !(model.stop > 0) ? (
              <button type="button" className={small} onClick={() => void send(Actions.seedStagedOrderLeg(target, true))}>
                + Add Stop Loss
              </button>
            ) : (
              <span className="flex items-center gap-1">
                <PriceField
                  label="SL:"
                  title="Staged SL price"
                  price={model.stop}
                  digits={model.digits}
                  onCommit={(t) => {
                    const v = parse_price_edit(t, true);
                    if (v !== null) void send(Actions.updateStagedPrice(target, v));
                  }}
                />
                {model.pending && model.stop > 0 && (
                  <button type="button" className={small} title="Clear Stop Loss" onClick={() => void send(Actions.updateStagedPrice(target, 0))}>
                    x
                  </button>
                )}
              </span>
            )}
            {model.target !== null ? (
              <span className="flex items-center gap-1">
                <PriceField
                  label="TP:"
                  title="Staged TP price"
                  price={model.target}
                  digits={model.digits}
                  onCommit={(t) => {
                    const v = parse_price_edit(t, false);
                    if (v !== null) void send(Actions.updateStagedTakeProfit(target, v));
                  }}
                />
                <button type="button" className={small} title="Clear Take Profit" onClick={() => void send(Actions.updateStagedTakeProfit(target, 0))}>
                  x
                </button>
                {snaps}
              </span>
            ) : (
              <button type="button" className={small} onClick={() => void send(Actions.seedStagedOrderLeg(target, false))}>
                + Add Take Profit
              </button>
            )}
            <span className="ml-auto flex gap-1">
              <Button
                variant={model.side === 'BUY' ? 'buy' : 'sell'}
                size="hudSm"
                data-testid="overlay-confirm"
                disabled={model.minLotViolation || confirming || !(model.lots > 0)}
                onClick={() => void confirm()}
              >
                {confirming ? 'CONFIRMING...' : 'CONFIRM (Enter)'}
              </Button>
              <Button variant="secondary" size="hudSm" onClick={cancel}>
                CANCEL (Esc)
              </Button>
            </span>
          </>
        )}
      </div>
    </div>
  );
}
