// The trade overlays over the candles: price lines of positions and orders, the trade marks and
// their tooltip, the pointer legs, the level pills and their drags, the refusal toast and badge,
// and Enter/Escape. Decisions live in the pure modules beside this file; this component wires
// them to the chart, the window and the engine.
import { LineStyle, type IPriceLine, type MouseEventParams, type Time } from 'lightweight-charts';
import { type PointerEvent as ReactPointerEvent, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { commands } from '../../shared/commands';
import { Actions, challenge_locks } from '../../shared/intents';
import { refusal_message } from '../../shared/messages';
import type { DeckDeps } from '../../shared/deck';
import { useSimStore } from '../../shared/store';
import { chart_diagnostics_line } from '../diagnostics';
import type { ChartLayerContext } from '../layers';
import { chartDispatch, useChartDeck } from './chartDeck';
import { chartMapping } from './chartMapping';
import { DropHold, TOAST_MS } from './drops';
import { isTextField } from '../textField';
import { planKey } from './keys';
import { type PlacedLeg, paintLegs, paintMarks } from './paint';
import { activePointerTicket, pointerLegsOf, projectionsOf, sameLeg } from './legs';
import { PointerLineDrag } from './lineDrag';
import { type PlacedMark, hitMark, isTradeMark, markKind, markLogical, markTooltip, tooltipPosition, TOOLTIP } from './markers';
import { type OverlayLine, type OverlayMarker, buildTradeOverlayModel, overlayKey, planLines } from './model';
import { PaneLayer } from './paneLayer';
import { PillDrag } from './pillDrag';
import { type PillButton, type PillItem, type PlacedPill, layoutPills, pillContent, pillItems } from './pills';
import { protectionDragActive } from './protectionFlag';
import { PointerPriceSender, sessionOfFrame } from './sender';
import { useChartFrame } from './useChartFrame';


interface Controllers {
  hold: DropHold;
  sender: PointerPriceSender;
  line: PointerLineDrag;
  pill: PillDrag;
}

interface Preview {
  isSl: boolean;
  y: number;
  price: number | null;
}

export function TradeOverlayLayer({ ctx }: { ctx: ChartLayerContext }) {
  const deck = useChartDeck();
  return deck ? <TradeOverlays ctx={ctx} deck={deck} /> : null;
}

function TradeOverlays({ ctx, deck }: { ctx: ChartLayerContext; deck: DeckDeps }) {
  const simStore = deck.store;
  const dispatch = useMemo(() => chartDispatch(deck), [deck]);
  const map = useMemo(() => chartMapping(ctx), [ctx]);
  const frame = useChartFrame(ctx, simStore);
  const showDeals = useSimStore(simStore, (s) => s.isDealHistoryVisible);
  const [, setTick] = useState(0);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [toast, setToast] = useState<{ id: number; text: string } | null>(null);
  const [tip, setTip] = useState<{ mark: OverlayMarker; x: number; y: number } | null>(null);
  const rerender = () => setTick((t) => t + 1);

  const marksRef = useRef<OverlayMarker[]>([]);
  const placedMarksRef = useRef<PlacedMark[]>([]);
  const placedPillsRef = useRef<PlacedPill[]>([]);
  const layoutSigRef = useRef('');
  const controllers = useRef<Controllers | null>(null);
  const layers = useRef<{ marksLayer: PaneLayer; legsLayer: PaneLayer } | null>(null);
  // Set by the controllers' effect: listens to the window for one pill press.
  const attachWindowRef = useRef<(pointerId: number) => void>(() => {});

  const showToast = (text: string) => setToast((t) => ({ id: (t?.id ?? 0) + 1, text }));

  // Controllers and chart attachments live as long as the chart context.
  useEffect(() => {
    const hold = new DropHold(rerender);
    // The sender and the line drag refer to each other: the sender ends the drag on a stale
    // session, the drag feeds the sender.
    let line: PointerLineDrag | null = null;
    const sender = new PointerPriceSender({
      getSession: () => sessionOfFrame(ctx.frame()),
      send: (report) => commands.chartReportPointerPrice(report),
      endDrag: () => {
        line?.end();
        protectionDragActive.set(false);
        if (ctx.arbiter.getMode() === 'protection-drag') ctx.arbiter.endGesture('cancel');
      },
      diagnostics: chart_diagnostics_line,
    });
    const insidePill = (x: number, y: number) => {
      // Pills end 8 px left of the price axis.
      const right = map.pane().width - 8;
      return placedPillsRef.current.some((p) => {
        const el = ctx.overlayHost.querySelector<HTMLElement>(`[data-pill="${p.item.id}"]`);
        const w = el?.offsetWidth ?? 0;
        return y >= p.top && y <= p.top + p.item.height && x >= right - w && x <= right;
      });
    };
    const lineDrag = new PointerLineDrag({
      frame: () => ctx.frame(),
      placedLegs: () => placedLegs(),
      priceAt: (y) => map.priceOfY(y),
      hasStagedRiskOrder: () => simStore.getState().stagedRiskOrder !== null,
      setFlag: (on) => protectionDragActive.set(on),
      beginProtectionDrag: () => ctx.arbiter.beginProtectionDrag(),
      sender,
      dispatch,
      toast: showToast,
      repaint: () => legsLayer.requestUpdate(),
    });
    line = lineDrag;
    const handle = (e: Parameters<PointerLineDrag['handle']>[0]) =>
      e.phase === 'down' && !lineDrag.live && insidePill(e.x, e.y) ? false : lineDrag.handle(e);

    const pill = new PillDrag({
      frame: () => ctx.frame(),
      session: () => sessionOfFrame(ctx.frame()),
      dispatch,
      report: (r) => commands.chartReportPointerPrice(r),
      priceAt: (y) => map.priceOfY(y),
      paneHeight: () => map.pane().height,
      setFlag: (on) => protectionDragActive.set(on),
      preview: setPreview,
      hold,
      toast: showToast,
      detach: () => detachWindow(),
    });
    controllers.current = { hold, sender, line: lineDrag, pill };

    const placedLegs = (): PlacedLeg[] => {
      const f = ctx.frame();
      const held = hold.held;
      const live = lineDrag.live;
      const active = activePointerTicket(f);
      const legs = pointerLegsOf(f).filter((l) => !sameLeg(held, l));
      const highlighted = active !== null && legs.some((l) => l.ticket === active) ? active : null;
      return legs.map((leg) => ({
        leg,
        y: live && sameLeg(live.leg, leg) ? live.y : map.yOfPrice(leg.price),
        highlighted: leg.ticket === highlighted,
      }));
    };

    const marksLayer = new PaneLayer('trade marks', (c) => paintMarks(c, placedMarksRef.current), () => {
      const bars = ctx.bars();
      const len = map.lengthMs();
      const future = map.future();
      const placed: PlacedMark[] = [];
      for (const mark of marksRef.current) {
        const logical = markLogical(bars, len, mark.time, future);
        const x = logical === null ? null : map.xOfIndex(logical);
        const y = map.yOfPrice(mark.price);
        if (x !== null && y !== null) placed.push({ mark, kind: markKind(mark), x, y });
      }
      placedMarksRef.current = placed;
    });
    let paintedLegs: PlacedLeg[] = [];
    const legsLayer = new PaneLayer(
      'pointer legs',
      (c, size) => paintLegs(c, size.width, paintedLegs, projectionsOf(ctx.frame())),
      () => {
        paintedLegs = placedLegs();
        // Pills follow every scroll, zoom and resize: re-render when any level moved.
        const pane = map.pane();
        const items = pillItems(ctx.frame(), hold.held);
        const sig = [pane.height, ctx.overlayHost.clientWidth, items.length, ...items.map((i) => map.yOfPrice(i.price))].join(',');
        if (sig !== layoutSigRef.current) {
          layoutSigRef.current = sig;
          queueMicrotask(rerender);
        }
      },
    );
    try {
      ctx.series.attachPrimitive(marksLayer);
      ctx.series.attachPrimitive(legsLayer);
    } catch (error) {
      console.error('[chart] trade overlay layers could not attach', error);
    }
    const offPointer = ctx.arbiter.registerPointerHandler(handle);
    ctx.arbiter.subscribeInteraction(lineDrag.onInteraction);
    const offNotices = ctx.subscribe(() => {
      marksLayer.requestUpdate();
      queueMicrotask(rerender);
    });

    // Window listeners of a pill press.
    let detachWindow = () => {};
    attachWindowRef.current = (pointerId: number) => {
      const onMove = (e: PointerEvent) => {
        const top = ctx.overlayHost.getBoundingClientRect().top;
        void pill.move({ y: e.clientY - top, pointerId: e.pointerId, buttons: e.buttons });
      };
      const onUp = (e: PointerEvent) => void pill.up(e.pointerId);
      const onCancel = (e: PointerEvent) => {
        if (e.pointerId === pointerId) void pill.cancel();
      };
      const onBlur = () => void pill.blur();
      window.addEventListener('pointermove', onMove);
      window.addEventListener('pointerup', onUp);
      window.addEventListener('pointercancel', onCancel);
      window.addEventListener('blur', onBlur);
      detachWindow = () => {
        window.removeEventListener('pointermove', onMove);
        window.removeEventListener('pointerup', onUp);
        window.removeEventListener('pointercancel', onCancel);
        window.removeEventListener('blur', onBlur);
        detachWindow = () => {};
      };
    };

    const onKey = (e: KeyboardEvent) => {
      const s = simStore.getState();
      const plan = planKey({
        key: e.key,
        repeat: e.repeat,
        inTextField: isTextField(e.target),
        activePointerTicket: activePointerTicket(ctx.frame()),
        ordersLocked: challenge_locks(s.challenge).orders,
        lineDragLive: lineDrag.live !== null,
        pillDragPressed: pill.pressed,
        mode: ctx.arbiter.getMode(),
      });
      if (plan.preventDefault) e.preventDefault();
      if (plan.cancelPillDrag) void pill.cancel();
      if (plan.clearFlag) protectionDragActive.set(false);
      if (plan.endProtectionGesture) ctx.arbiter.endGesture('cancel');
      if (plan.endLineDrag) lineDrag.end();
      if (plan.cancelPending) sender.cancelPending();
      const confirm = plan.confirmTicket !== null ? Actions.confirmPointerLevels(plan.confirmTicket) : null;
      if (confirm) void dispatch(confirm);
      const cancel = plan.cancelTicket !== null ? Actions.cancelPointerLevels(plan.cancelTicket) : null;
      if (cancel) void dispatch(cancel);
    };
    window.addEventListener('keydown', onKey);

    const onCrosshair = (param: MouseEventParams<Time>) => {
      const p = param.point;
      if (!p || !ctx.arbiter.isChartInteractive() || pill.pressed) {
        setTip(null);
        return;
      }
      const hit = hitMark(placedMarksRef.current, p.x, p.y);
      setTip((old) => (hit ? (old && old.mark.id === hit.mark.id && old.x === p.x && old.y === p.y ? old : { mark: hit.mark, x: p.x, y: p.y }) : null));
    };
    try {
      ctx.chart.subscribeCrosshairMove(onCrosshair);
    } catch {
      // The tooltip is a convenience; the marks still paint.
    }
    layers.current = { marksLayer, legsLayer };

    return () => {
      layers.current = null;
      window.removeEventListener('keydown', onKey);
      detachWindow();
      offPointer();
      offNotices();
      ctx.arbiter.unsubscribeInteraction(lineDrag.onInteraction);
      try {
        ctx.chart.unsubscribeCrosshairMove(onCrosshair);
      } catch {
        // The chart is already gone.
      }
      for (const layer of [marksLayer, legsLayer]) {
        try {
          ctx.series.detachPrimitive(layer);
        } catch {
          // The series is already gone.
        }
      }
      sender.dispose();
      hold.dispose();
      protectionDragActive.set(false);
      controllers.current = null;
    };
  }, [ctx, map, deck]);

  // Price lines and marks follow the frame and the deal-history switch.
  const linesRef = useRef(new Map<string, { spec: OverlayLine; handle: IPriceLine }>());
  const keyRef = useRef<string | null>(null);
  useEffect(() => {
    const key = overlayKey(frame, showDeals);
    if (key === keyRef.current) return;
    keyRef.current = key;
    const model = buildTradeOverlayModel(frame, showDeals);
    const shown = new Map([...linesRef.current].map(([id, l]) => [id, l.spec]));
    const plan = planLines(shown, model.lines);
    const options = (l: OverlayLine) => ({
      price: l.price,
      color: l.color,
      lineWidth: 1 as const,
      lineStyle: l.style === 'dashed' ? LineStyle.LargeDashed : LineStyle.Solid,
      axisLabelVisible: false,
      title: '',
    });
    for (const id of plan.remove) {
      const old = linesRef.current.get(id);
      linesRef.current.delete(id);
      try {
        if (old) ctx.series.removePriceLine(old.handle);
      } catch {
        // A line the series no longer has.
      }
    }
    for (const l of plan.change) {
      const old = linesRef.current.get(l.id);
      try {
        old?.handle.applyOptions(options(l));
        if (old) linesRef.current.set(l.id, { spec: l, handle: old.handle });
      } catch {
        // Left as it was.
      }
    }
    for (const l of plan.create) {
      try {
        linesRef.current.set(l.id, { spec: l, handle: ctx.series.createPriceLine(options(l)) });
      } catch {
        // The line stays missing; the pill still shows the level.
      }
    }
    marksRef.current = model.markers.filter(isTradeMark);
    layers.current?.marksLayer.requestUpdate();
  }, [ctx, frame, showDeals]);

  useEffect(() => {
    const lines = linesRef.current;
    return () => {
      for (const { handle } of lines.values()) {
        try {
          ctx.series.removePriceLine(handle);
        } catch {
          // The series is already gone.
        }
      }
      lines.clear();
      keyRef.current = null;
    };
  }, [ctx]);

  // Frames release a held drop and end a protection gesture nobody drives any more.
  useEffect(() => {
    const c = controllers.current;
    if (!frame || !c) return;
    c.hold.onFrame(Number(frame.domain_revision));
    if (ctx.arbiter.getMode() === 'protection-drag' && !c.line.live) ctx.arbiter.endGesture('cancel');
    layers.current?.legsLayer.requestUpdate();
  }, [ctx, frame]);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const c = controllers.current;
  const pane = map.pane();
  const hostWidth = ctx.overlayHost.clientWidth;
  const rightInset = Math.max(0, hostWidth - pane.width) + 8;
  const placed = frame ? layoutPills(pillItems(frame, c?.hold.held ?? null), map.yOfPrice, pane.height) : [];
  placedPillsRef.current = placed;
  const digits = ctx.precision();
  const refusal = frame ? refusal_message(Number(frame.modification_refusal_code)) : null;

  const pressPill = (e: ReactPointerEvent, ticket: number, isSl: boolean) => {
    if (e.button !== 0 && e.pointerType === 'mouse') return;
    e.stopPropagation();
    e.preventDefault();
    // The controllers as they are now: this render may predate them.
    const c = controllers.current;
    if (!c || c.pill.pressed) return;
    const top = ctx.overlayHost.getBoundingClientRect().top;
    c.pill.begin({ ticket, isSl, y: e.clientY - top, pointerId: e.pointerId, pointerType: e.pointerType, buttons: e.buttons });
    attachWindowRef.current(e.pointerId);
  };

  const runButton = (b: PillButton, item: PillItem) => {
    const ticket = item.ticket;
    const action =
      b.action === 'close'
        ? Actions.closePositionFull(ticket)
        : b.action === 'clear'
          ? Actions.clearPositionStop(ticket, item.isSl)
          : b.action === 'confirm'
            ? Actions.confirmPointerLevels(ticket)
            : b.action === 'cancel'
              ? Actions.cancelPointerLevels(ticket)
              : b.action === 'cancelOrder'
                ? Actions.cancelPendingOrder(ticket)
                : null;
    if (action) void dispatch(action);
  };

  const tipBox = tip
    ? (() => {
        const t = markTooltip(tip.mark, digits);
        return { ...t, ...tooltipPosition(tip.x, tip.y, pane, 40) };
      })()
    : null;

  return createPortal(
    // Above the chart's canvases and the legend, below the page's menus and diagnostics.
    <div data-testid="trade-overlays" style={{ position: 'absolute', inset: 0, pointerEvents: 'none', zIndex: 14 }}>
      {placed.map((p) => {
        const content = frame ? pillContent(p.item, frame, digits) : null;
        if (!content) return null;
        const centre = p.top + p.item.height / 2;
        const tone = p.item.variant === 'sl' || (p.item.variant === 'pointer' && p.item.isSl) ? '#ff9800' : p.item.variant === 'tp' || p.item.variant === 'pointer' ? '#089981' : p.item.variant === 'pending' ? '#f59e0b' : '#2962ff';
        return (
          <div key={p.item.id}>
            {p.leader && (
              <div
                data-testid={`pill-leader-${p.item.id}`}
                style={{
                  position: 'absolute',
                  right: rightInset - 6,
                  width: 1,
                  top: Math.min(centre, p.leaderFrom),
                  height: Math.abs(centre - p.leaderFrom),
                  background: tone,
                  opacity: 0.7,
                }}
              />
            )}
            <div
              data-pill={p.item.id}
              data-testid={`pill-${p.item.id}`}
              role={content.dragHandle ? 'slider' : undefined}
              aria-label={content.dragHandle ? `${p.item.isSl ? 'Stop loss' : 'Take profit'} level for ${p.item.ticket}` : undefined}
              onPointerDown={(e) => (content.dragHandle ? pressPill(e, p.item.ticket, p.item.isSl) : e.stopPropagation())}
              onDoubleClick={(e) => e.stopPropagation()}
              style={{
                position: 'absolute',
                right: rightInset,
                top: p.top,
                height: p.item.height,
                display: 'flex',
                alignItems: 'center',
                gap: 6,
                padding: '0 6px',
                borderRadius: 4,
                border: `1px solid ${content.refused ? '#f23645' : tone}`,
                background: content.refused ? 'rgba(242,54,69,0.18)' : 'var(--c-control-bg, rgba(19,23,34,0.92))',
                color: 'var(--c-text-strong, #e6e9ef)',
                font: '600 11px sans-serif',
                whiteSpace: 'nowrap',
                pointerEvents: 'auto',
                cursor: content.dragHandle ? 'ns-resize' : 'default',
                userSelect: 'none',
                touchAction: 'none',
              }}
            >
              {content.texts.map((t, i) => (
                <span key={i} style={i > 0 ? { color: '#f23645' } : { color: tone }}>
                  {t}
                </span>
              ))}
              {content.money && (
                <span style={{ color: content.money.value >= 0 ? '#089981' : '#f23645' }}>{content.money.text}</span>
              )}
              {content.figures && (
                <>
                  <span style={{ opacity: 0.85 }}>{content.figures.pips}</span>
                  <span style={{ color: Number.isFinite(content.figures.moneyValue) ? (content.figures.moneyValue >= 0 ? '#089981' : '#f23645') : undefined }}>
                    {content.figures.money}
                  </span>
                  {p.item.variant === 'pointer' && content.figures.rr && <span>{content.figures.rr}</span>}
                </>
              )}
              {content.buttons.map((b) => (
                <button
                  key={b.action}
                  type="button"
                  aria-label={b.aria}
                  title={b.aria}
                  onPointerDown={(e) => {
                    if (b.action === 'chipSl' || b.action === 'chipTp') pressPill(e, p.item.ticket, b.action === 'chipSl');
                    else e.stopPropagation();
                  }}
                  onClick={(e) => {
                    e.stopPropagation();
                    if (b.action !== 'chipSl' && b.action !== 'chipTp') runButton(b, p.item);
                  }}
                  style={{
                    pointerEvents: 'auto',
                    border: '1px solid currentColor',
                    borderRadius: 3,
                    padding: '0 4px',
                    lineHeight: '14px',
                    background: 'transparent',
                    color: 'inherit',
                    font: 'inherit',
                    cursor: 'pointer',
                  }}
                >
                  {b.label}
                </button>
              ))}
            </div>
          </div>
        );
      })}
      {preview && (
        <>
          <div
            data-testid="level-preview-line"
            data-kind={preview.isSl ? 'stop-loss' : 'take-profit'}
            style={{ position: 'absolute', left: 0, width: pane.width, top: preview.y, borderTop: `1px dashed ${preview.isSl ? '#ff7043' : '#2dd4bf'}` }}
          />
          <div
            data-testid="level-preview-pill"
            style={{
              position: 'absolute',
              right: rightInset,
              top: preview.y - 11,
              height: 22,
              padding: '0 6px',
              display: 'flex',
              alignItems: 'center',
              borderRadius: 4,
              background: preview.isSl ? '#ff7043' : '#2dd4bf',
              color: '#fff',
              font: '600 11px sans-serif',
            }}
          >
            {`${preview.isSl ? 'SL' : 'TP'} ${preview.price === null ? '--' : preview.price.toFixed(digits)}`}
          </div>
        </>
      )}
      {refusal && (
        <div
          data-testid="refusal-badge"
          style={{
            position: 'absolute',
            top: 8,
            left: '50%',
            transform: 'translateX(-50%)',
            background: '#f23645',
            color: '#fff',
            font: 'bold 11px sans-serif',
            padding: '3px 8px',
            borderRadius: 4,
          }}
        >
          {refusal}
        </div>
      )}
      {toast && (
        <div
          role="status"
          data-testid="refusal-toast"
          style={{
            position: 'absolute',
            top: refusal ? 34 : 8,
            left: '50%',
            transform: 'translateX(-50%)',
            background: 'rgba(242,54,69,0.95)',
            color: '#fff',
            font: '600 12px sans-serif',
            padding: '4px 10px',
            borderRadius: 4,
          }}
        >
          {toast.text}
        </div>
      )}
      {tipBox && (
        <div
          data-testid="trade-mark-tooltip"
          style={{
            position: 'absolute',
            left: tipBox.left,
            top: tipBox.top,
            width: TOOLTIP.width,
            padding: '4px 8px',
            borderRadius: 4,
            background: 'var(--c-control-bg, rgba(19,23,34,0.95))',
            color: 'var(--c-text-strong, #e6e9ef)',
            font: '11px sans-serif',
            boxSizing: 'border-box',
          }}
        >
          <div style={{ fontWeight: 600 }}>{tipBox.heading}</div>
          <div>{tipBox.money}</div>
        </div>
      )}
    </div>,
    ctx.overlayHost,
  );
}
