// Calendar events as flags along the bottom of the price pane, with a hover card. Layout and
// texts come from newsFlags.ts; every calendar text is rendered as text.
import type { MouseEventParams, Time } from 'lightweight-charts';
import { useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import type { DeckDeps } from '../../shared/deck';
import { useSimStore } from '../../shared/store';
import type { ChartLayerContext } from '../layers';
import { useChartDeck } from '../overlays/chartDeck';
import { chartMapping } from '../overlays/chartMapping';
import { PaneLayer } from '../overlays/paneLayer';
import { type NewsFlag, CARD, cardContent, cardPosition, flagShape, hitFlag, layoutFlags, visibleEvents } from './newsFlags';

export function NewsFlagLayer({ ctx }: { ctx: ChartLayerContext }) {
  const deck = useChartDeck();
  return deck ? <NewsFlags ctx={ctx} deck={deck} /> : null;
}

function paintFlags(c: CanvasRenderingContext2D, flags: readonly NewsFlag[], paneHeight: number): void {
  for (const flag of flags) {
    const s = flagShape(flag, paneHeight);
    c.save();
    c.fillStyle = s.color;
    c.strokeStyle = s.color;
    if (s.filled) {
      c.fillRect(s.pole.x, s.pole.top, s.pole.width, s.pole.height);
    } else {
      c.lineWidth = 1.5;
      c.beginPath();
      c.moveTo(s.pole.x, s.pole.top);
      c.lineTo(s.pole.x, s.pole.top + s.pole.height);
      c.stroke();
    }
    c.beginPath();
    c.moveTo(s.pennant[0][0], s.pennant[0][1]);
    c.lineTo(s.pennant[1][0], s.pennant[1][1]);
    c.lineTo(s.pennant[2][0], s.pennant[2][1]);
    c.closePath();
    if (s.filled) c.fill();
    else {
      c.lineWidth = 1.5;
      c.stroke();
    }
    if (s.badge) {
      c.beginPath();
      c.arc(s.badge.cx, s.badge.cy, s.badge.r, 0, Math.PI * 2);
      c.fill();
      c.lineWidth = 1;
      c.strokeStyle = 'rgba(0,0,0,0.55)';
      c.stroke();
      c.fillStyle = '#ffffff';
      c.font = 'bold 7px sans-serif';
      c.textAlign = 'center';
      c.textBaseline = 'middle';
      c.fillText(s.badge.text, s.badge.cx, s.badge.cy + 0.5);
    }
    c.restore();
  }
}

function NewsFlags({ ctx, deck }: { ctx: ChartLayerContext; deck: DeckDeps }) {
  const map = useMemo(() => chartMapping(ctx), [ctx]);
  const events = useSimStore(deck.store, (s) => s.calendarEvents);
  const visible = useSimStore(deck.store, (s) => s.isNewsVisible);
  const minImpact = useSimStore(deck.store, (s) => s.newsMinImpact);
  const shown = useMemo(() => visibleEvents(Array.isArray(events) ? events : [], { visible, minImpact }), [events, visible, minImpact]);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const flagsRef = useRef<NewsFlag[]>([]);
  const layerRef = useRef<PaneLayer | null>(null);
  const [hover, setHover] = useState<NewsFlag | null>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const [cardHeight, setCardHeight] = useState(0);

  useEffect(() => {
    let pressed = false;
    let timeframe = ctx.timeframe();
    const layer = new PaneLayer(
      'news flags',
      (c, size) => paintFlags(c, flagsRef.current, size.height),
      () => {
        flagsRef.current = layoutFlags(shownRef.current, map.xOfTime, map.pane().width);
      },
    );
    layerRef.current = layer;
    try {
      ctx.series.attachPrimitive(layer);
    } catch (error) {
      console.error('[chart] news flags could not attach', error);
    }
    const onCrosshair = (param: MouseEventParams<Time>) => {
      const p = param.point;
      if (!p || pressed || !ctx.arbiter.isChartInteractive()) {
        setHover(null);
        return;
      }
      const hit = hitFlag(flagsRef.current, p.x, p.y, map.pane().height);
      setHover((old) => (hit && old && old.id === hit.id && old.count === hit.count ? old : hit));
    };
    try {
      ctx.chart.subscribeCrosshairMove(onCrosshair);
    } catch {
      // Flags still paint without their card.
    }
    // A press on the chart hides the card until the pointer is let go.
    const chartElement = (() => {
      try {
        return ctx.chart.chartElement();
      } catch {
        return null;
      }
    })();
    const down = (e: PointerEvent) => {
      if (chartElement && e.target instanceof Node && chartElement.contains(e.target)) {
        pressed = true;
        setHover(null);
      }
    };
    const release = () => {
      pressed = false;
    };
    window.addEventListener('pointerdown', down, true);
    window.addEventListener('pointerup', release, true);
    window.addEventListener('pointercancel', release, true);
    window.addEventListener('blur', release);
    chartElement?.addEventListener('pointerleave', release);
    const off = ctx.subscribe((notice) => {
      const tf = ctx.timeframe();
      if (tf !== timeframe || notice === 'reset') {
        timeframe = tf;
        flagsRef.current = [];
        setHover(null);
      }
      layer.requestUpdate();
    });
    return () => {
      off();
      window.removeEventListener('pointerdown', down, true);
      window.removeEventListener('pointerup', release, true);
      window.removeEventListener('pointercancel', release, true);
      window.removeEventListener('blur', release);
      chartElement?.removeEventListener('pointerleave', release);
      try {
        ctx.chart.unsubscribeCrosshairMove(onCrosshair);
        ctx.series.detachPrimitive(layer);
      } catch {
        // The chart is already gone.
      }
      layerRef.current = null;
    };
  }, [ctx, map]);

  // New events or settings: lay out again at the next paint.
  useEffect(() => {
    flagsRef.current = layoutFlags(shown, map.xOfTime, map.pane().width);
    layerRef.current?.requestUpdate();
    setHover(null);
  }, [shown, map]);

  const content = hover ? cardContent(hover, shown) : null;
  useEffect(() => {
    const h = cardRef.current?.offsetHeight ?? 0;
    if (h !== cardHeight) setCardHeight(h);
  });

  if (!hover || !content) return null;
  const place = cardPosition(hover, cardHeight, map.pane());
  return createPortal(
    <div
      ref={cardRef}
      data-testid="news-card"
      style={{
        position: 'absolute',
        left: place.left,
        top: place.top,
        width: CARD.width,
        boxSizing: 'border-box',
        padding: '8px 10px',
        borderRadius: 8,
        boxShadow: '0 4px 14px rgba(0,0,0,0.35)',
        background: 'var(--c-chrome-bg, #1e222d)',
        color: 'var(--c-text-strong, #e6e9ef)',
        border: '1px solid var(--c-chrome-border, #2a2e39)',
        font: '11px sans-serif',
        pointerEvents: 'none',
        visibility: cardHeight > 0 ? 'visible' : 'hidden',
        zIndex: 20,
      }}
    >
      {content.heading && <div style={{ fontWeight: 700, letterSpacing: 0.5, marginBottom: 4 }}>{content.heading}</div>}
      {content.empty && <div style={{ opacity: 0.7 }}>No event data</div>}
      {content.items.map((item, i) => (
        <div
          key={`${item.id}-${i}`}
          data-testid="news-card-item"
          style={i > 0 ? { borderTop: '1px solid var(--c-chrome-border, #2a2e39)', marginTop: 6, paddingTop: 6 } : undefined}
        >
          <div style={{ display: 'flex', alignItems: 'center', gap: 6, opacity: 0.8 }}>
            <span>{item.when}</span>
            <span
              style={{ border: `1px solid ${item.impactColor}`, color: item.impactColor, borderRadius: 3, padding: '0 4px', fontSize: 10 }}
            >
              {item.impactLabel}
            </span>
          </div>
          <div style={{ marginTop: 2 }}>
            <span style={{ fontWeight: 700, opacity: 0.7, marginRight: 4 }}>{item.currency}</span>
            <span>{item.name}</span>
          </div>
          {item.rows.map((row) => (
            <div key={row.label} style={{ display: 'flex', justifyContent: 'space-between' }}>
              <span style={{ opacity: 0.7 }}>{row.label}</span>
              <span>{row.value}</span>
            </div>
          ))}
        </div>
      ))}
      {content.more && <div style={{ marginTop: 6, opacity: 0.7 }}>{content.more}</div>}
    </div>,
    ctx.overlayHost,
  );
}
