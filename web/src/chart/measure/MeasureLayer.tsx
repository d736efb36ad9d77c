// The measure tool on the chart: its pointer handler with the arbiter, Escape, the arming
// switch for controls outside the pane, and the painted rectangle, arrows and label.
import { useEffect, useMemo } from 'react';
import type { DeckDeps } from '../../shared/deck';
import type { ChartLayerContext } from '../layers';
import { useChartDeck } from '../overlays/chartDeck';
import { type ChartMapping, chartMapping } from '../overlays/chartMapping';
import { PaneLayer } from '../overlays/paneLayer';
import { type Anchor, type MeasureMetrics, LABEL, MeasureTool, labelBox, measureMetrics } from './measure';

export function MeasureLayer({ ctx }: { ctx: ChartLayerContext }) {
  const deck = useChartDeck();
  return deck ? <Measure ctx={ctx} deck={deck} /> : null;
}

const colour = (ctx: ChartLayerContext, group: string, key: string, fallback: string) => {
  try {
    return ctx.palette()[group]?.[key] ?? fallback;
  } catch {
    return fallback;
  }
};

function arrowHead(c: CanvasRenderingContext2D, x: number, y: number, dx: number, dy: number) {
  const len = Math.hypot(dx, dy);
  if (len < 1) return;
  const ux = dx / len;
  const uy = dy / len;
  c.beginPath();
  c.moveTo(x - ux * 6 - uy * 6, y - uy * 6 + ux * 6);
  c.lineTo(x, y);
  c.lineTo(x - ux * 6 + uy * 6, y - uy * 6 - ux * 6);
  c.stroke();
}

function paintMeasure(
  c: CanvasRenderingContext2D,
  size: { width: number; height: number },
  ctx: ChartLayerContext,
  map: ChartMapping,
  a: Anchor | null,
  b: Anchor | null,
  metrics: (a: Anchor, b: Anchor) => MeasureMetrics,
) {
  if (!a || !b) return;
  const ax = map.xOfTime(a.t_msc);
  const bx = map.xOfTime(b.t_msc);
  const ay = map.yOfPrice(a.price);
  const by = map.yOfPrice(b.price);
  if (ax === null || bx === null || ay === null || by === null) return;
  const m = metrics(a, b);
  const col = m.bullish ? colour(ctx, 'trade', 'buy', '#2472c8') : colour(ctx, 'trade', 'sell', '#dc3c3c');
  c.save();
  c.fillStyle = col;
  c.strokeStyle = col;
  c.globalAlpha = 0.14;
  c.fillRect(Math.min(ax, bx), Math.min(ay, by), Math.abs(bx - ax), Math.abs(by - ay));
  c.globalAlpha = 1;
  c.lineWidth = 1;
  c.strokeRect(Math.min(ax, bx) + 0.5, Math.min(ay, by) + 0.5, Math.abs(bx - ax), Math.abs(by - ay));
  const midY = (ay + by) / 2;
  const midX = (ax + bx) / 2;
  c.beginPath();
  c.moveTo(ax, midY);
  c.lineTo(bx, midY);
  c.moveTo(midX, ay);
  c.lineTo(midX, by);
  c.stroke();
  arrowHead(c, bx, midY, bx - ax, 0);
  arrowHead(c, midX, by, 0, by - ay);

  const line1 = m.priceText;
  const line2 = m.pipsText ? `${m.barsText} · ${m.pipsText}` : m.barsText;
  c.font = '600 11px sans-serif';
  const w1 = c.measureText(line1).width;
  c.font = '11px sans-serif';
  const w2 = c.measureText(line2).width;
  const box = labelBox({ x: ax, y: ay }, { x: bx, y: by }, Math.max(w1, w2), m.bullish, size);
  c.beginPath();
  c.roundRect(box.left, box.top, box.width, box.height, 4);
  c.fillStyle = colour(ctx, 'control', 'bg', '#1f1f1f');
  c.fill();
  c.strokeStyle = colour(ctx, 'control', 'border', '#3d3d3d');
  c.stroke();
  const mid = box.top + LABEL.height / 2;
  c.textAlign = 'center';
  c.textBaseline = 'middle';
  c.font = '600 11px sans-serif';
  c.fillStyle = colour(ctx, 'text', 'strong', '#f2f2f2');
  c.fillText(line1, box.left + box.width / 2, mid - 7);
  c.font = '11px sans-serif';
  c.fillStyle = colour(ctx, 'text', 'secondary', '#9c9c9c');
  c.fillText(line2, box.left + box.width / 2, mid + 7);
  c.restore();
}

function Measure({ ctx, deck }: { ctx: ChartLayerContext; deck: DeckDeps }) {
  const map = useMemo(() => chartMapping(ctx), [ctx]);

  useEffect(() => {
    let a: Anchor | null = null;
    let b: Anchor | null = null;
    const metrics = (x: Anchor, y: Anchor) =>
      measureMetrics(x, y, {
        precision: ctx.precision(),
        pipSize: Number(deck.store.getState().pipSize) || 0,
        indexOf: map.indexOf,
        timeframeMs: map.lengthMs(),
      });
    const layer = new PaneLayer('measure', (c, size) => paintMeasure(c, size, ctx, map, a, b, metrics));
    const chartElement = (() => {
      try {
        return ctx.chart.chartElement();
      } catch {
        return null;
      }
    })();
    const tool = new MeasureTool({
      // No magnet: the drawing layer that owns the magnet mode is not on this chart yet.
      anchorAt: (x, y) => {
        const t = map.timeOfX(x);
        const price = map.priceOfY(y);
        return t === null || price === null ? null : { t_msc: t, price };
      },
      beginMeasure: () => ctx.arbiter.beginMeasure(),
      onAnchors: (na, nb) => {
        a = na;
        b = nb;
        const s = tool.getSnapshot();
        ctx.measureControl.setActive(s.phase !== 'idle' || s.armed);
        layer.requestUpdate();
      },
      onArmed: (armed) => {
        if (chartElement) chartElement.style.cursor = armed ? 'crosshair' : '';
        const s = tool.getSnapshot();
        ctx.measureControl.setActive(s.phase !== 'idle' || armed);
      },
    });
    const handler = (e: Parameters<MeasureTool['onPointerDown']>[0]) =>
      e.phase === 'down' ? tool.onPointerDown(e) : e.phase === 'up' ? tool.onPointerUp(e) : tool.onPointerMove(e);
    try {
      ctx.series.attachPrimitive(layer);
    } catch (error) {
      console.error('[chart] measure layer could not attach', error);
    }
    const offHandler = ctx.arbiter.registerMeasureHandler(handler, tool.shouldPreempt);
    ctx.arbiter.subscribeInteraction(tool.onInteractionEnded);
    // Escape reaches the measure tool before the other key handlers of the page.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (tool.handleEscape()) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    };
    window.addEventListener('keydown', onKey, true);
    let timeframe = ctx.timeframe();
    const off = ctx.subscribe((notice) => {
      const tf = ctx.timeframe();
      if (tf !== timeframe || notice === 'reset') {
        timeframe = tf;
        tool.reset();
      }
    });
    ctx.measureControl.set(() => tool.toggleArm());
    return () => {
      ctx.measureControl.set(null);
      ctx.measureControl.setActive(false);
      off();
      window.removeEventListener('keydown', onKey, true);
      ctx.arbiter.unsubscribeInteraction(tool.onInteractionEnded);
      offHandler();
      if (chartElement) chartElement.style.cursor = '';
      try {
        ctx.series.detachPrimitive(layer);
      } catch {
        // The series is already gone.
      }
    };
  }, [ctx, map, deck]);

  return null;
}
