// The long and short position tools: three anchors (entry; right edge at the target; right edge
// at the stop), their placement, figures, handles, hit test and drag rules. They sketch a trade;
// they never place one.
import type { DrawingAnchor } from './document';
import type { HitResult, Pt } from './hit';

export type PositionSide = 'long' | 'short';

export interface PaneCoords {
  width: number | null;
  height: number | null;
  timeToX(ms: number): number | null;
  xToTime(x: number): number | null;
  priceToY(p: number): number | null;
  yToPrice(y: number): number | null;
}

// 10^-digits (digits truncated to 0..8, 5 when unknown), at least 1e-9.
export function priceStep(digits: number | null | undefined): number {
  const d = digits === null || digits === undefined || !Number.isFinite(digits) ? 5 : Math.min(8, Math.max(0, Math.trunc(digits)));
  return Math.max(10 ** -d, 1e-9);
}

export function placePosition(side: PositionSide, t: number, p: number, pane: PaneCoords, digits?: number | null): DrawingAnchor[] {
  const x0 = pane.timeToX(t);
  const w = pane.width !== null ? Math.min(160, Math.max(80, pane.width * 0.25)) : 120;
  const right = x0 !== null ? pane.xToTime(x0 + w) : null;
  const rightTime = Math.round(right !== null && Number.isFinite(right) ? right : t + 3_600_000);

  const top = pane.yToPrice(0);
  const bottom = pane.height !== null ? pane.yToPrice(pane.height) : null;
  const d = top !== null && bottom !== null && Number.isFinite(top - bottom) ? 0.12 * Math.abs(top - bottom) : Math.max(0.00001, 0.01 * Math.abs(p));
  const step = priceStep(digits);
  const stopDistance = Math.max(step, d);
  const targetDistance = Math.max(step, 2 * d);
  const [target, stop] = side === 'long' ? [p + targetDistance, p - stopDistance] : [p - targetDistance, p + stopDistance];
  return [
    { t_msc: t, price: p },
    { t_msc: rightTime, price: target },
    { t_msc: rightTime, price: stop },
  ];
}

export interface PositionStats {
  side: PositionSide;
  entry: number;
  target: number;
  stop: number;
  targetDelta: number;
  stopDelta: number;
  ratio: number;
  targetPercent: number;
  stopPercent: number;
  targetPips: number | null;
  stopPips: number | null;
}

export function positionStats(side: PositionSide, anchors: readonly DrawingAnchor[], pipSize: number): PositionStats {
  const entry = anchors[0].price;
  const target = anchors[1].price;
  const stop = anchors[2].price;
  const targetDelta = target - entry;
  const stopDelta = stop - entry;
  const pct = (delta: number) => (entry === 0 ? 0 : (delta / Math.abs(entry)) * 100);
  const pips = (delta: number) => (pipSize > 0 ? delta / pipSize : null);
  return {
    side,
    entry,
    target,
    stop,
    targetDelta,
    stopDelta,
    ratio: stop === entry ? 0 : Math.abs(targetDelta) / Math.abs(entry - stop),
    targetPercent: pct(targetDelta),
    stopPercent: pct(stopDelta),
    targetPips: pips(targetDelta),
    stopPips: pips(stopDelta),
  };
}

const withSign = (v: number, digits: number) => `${v >= 0 ? '+' : '-'}${Math.abs(v).toFixed(digits)}`;

// The three label texts: target and stop with their price and signed distance from the entry,
// and the ratio. A price is a level, not a move: it carries no sign of its own.
export function positionLabels(s: PositionStats, digits: number): { target: string; stop: string; ratio: string } {
  const distance = (pips: number | null, percent: number) => (pips !== null ? `${withSign(pips, 1)}p` : `${withSign(percent, 2)}%`);
  return {
    target: `Target ${s.target.toFixed(digits)} · ${distance(s.targetPips, s.targetPercent)}`,
    stop: `Stop ${s.stop.toFixed(digits)} · ${distance(s.stopPips, s.stopPercent)}`,
    ratio: `R:R ${s.ratio.toFixed(2)}`,
  };
}

export interface PositionPixels {
  x0: number;
  x1: number;
  entry: number;
  target: number;
  stop: number;
}

export function positionPixels(anchors: readonly DrawingAnchor[], c: PaneCoords): PositionPixels | null {
  const x0 = c.timeToX(anchors[0].t_msc);
  const x1 = c.timeToX(anchors[1].t_msc);
  const e = c.priceToY(anchors[0].price);
  const t = c.priceToY(anchors[1].price);
  const s = c.priceToY(anchors[2].price);
  if ([x0, x1, e, t, s].some((v) => v === null || !Number.isFinite(v))) return null;
  return { x0: x0!, x1: Math.max(x0!, x1!), entry: e!, target: t!, stop: s! };
}

// 0 entry; 1 target middle; 2 stop middle; 3 right edge on the entry level.
export function positionHandles(px: PositionPixels): Pt[] {
  const mid = (px.x0 + px.x1) / 2;
  return [
    { x: px.x0, y: px.entry },
    { x: mid, y: px.target },
    { x: mid, y: px.stop },
    { x: px.x1, y: px.entry },
  ];
}

const within = (v: number, a: number, b: number, pad: number) => v >= Math.min(a, b) - pad && v <= Math.max(a, b) + pad;

export function positionHit(px: PositionPixels, q: Pt): HitResult | null {
  let best = -1;
  let bestDistance = Infinity;
  positionHandles(px).forEach((h, i) => {
    const d = Math.hypot(q.x - h.x, q.y - h.y);
    if (d <= 7 && d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  });
  if (best >= 0) return { hit: 'handle', handleIndex: best };
  const inZoneY = within(q.y, px.entry, px.target, 3) || within(q.y, px.entry, px.stop, 3);
  if (within(q.x, px.x0, px.x1, 3) && inZoneY) return { hit: 'body' };
  const inBothY = within(q.y, Math.min(px.target, px.stop), Math.max(px.target, px.stop), 3);
  if (inBothY && (Math.abs(q.x - px.x0) <= 3 || Math.abs(q.x - px.x1) <= 3)) return { hit: 'body' };
  return null;
}

function ordered(side: PositionSide, a: readonly DrawingAnchor[]): boolean {
  const [e, t, s] = [a[0].price, a[1].price, a[2].price];
  return side === 'long' ? s < e && e < t : t < e && e < s;
}

export interface PositionDragStart {
  side: PositionSide;
  anchors: DrawingAnchor[];
  startPx: Pt[];
  pointerStart: Pt;
  digits: number | null;
}

// The anchors after a drag; a move that breaks the side's order leaves them as they were.
export function positionDrag(start: PositionDragStart, hit: HitResult, pointer: Pt, pointerAnchor: DrawingAnchor, c: PaneCoords): DrawingAnchor[] {
  const a = start.anchors.map((x) => ({ ...x }));
  const step = priceStep(start.digits);
  const long = start.side === 'long';
  if (hit.hit === 'body') {
    const dx = pointer.x - start.pointerStart.x;
    const dy = pointer.y - start.pointerStart.y;
    const moved: DrawingAnchor[] = [];
    for (let i = 0; i < 3; i += 1) {
      const t = c.xToTime(start.startPx[i].x + dx);
      const p = c.yToPrice(start.startPx[i].y + dy);
      if (t === null || p === null) return a;
      moved.push({ t_msc: Math.round(t), price: p });
    }
    moved[2].t_msc = moved[1].t_msc;
    return ordered(start.side, moved) ? moved : a;
  }
  const entryX = c.timeToX(a[0].t_msc);
  const rightX = c.timeToX(a[1].t_msc);
  switch (hit.handleIndex) {
    case 3: {
      const floor = entryX !== null ? c.xToTime(entryX + 16) : null;
      let t = pointerAnchor.t_msc;
      if (floor !== null && t < floor) t = Math.round(floor);
      a[1].t_msc = t;
      a[2].t_msc = t;
      break;
    }
    case 0: {
      const latest = rightX !== null ? c.xToTime(rightX - 16) : null;
      const t = latest !== null ? Math.min(pointerAnchor.t_msc, Math.round(latest)) : pointerAnchor.t_msc;
      const [lo, hi] = long ? [a[2].price + step, a[1].price - step] : [a[1].price + step, a[2].price - step];
      a[0] = { t_msc: t, price: Math.min(hi, Math.max(lo, pointerAnchor.price)) };
      break;
    }
    case 1:
      a[1].price = long ? Math.max(a[0].price + step, pointerAnchor.price) : Math.min(a[0].price - step, pointerAnchor.price);
      break;
    case 2:
      a[2].price = long ? Math.min(a[0].price - step, pointerAnchor.price) : Math.max(a[0].price + step, pointerAnchor.price);
      break;
    default:
      break;
  }
  return a;
}
