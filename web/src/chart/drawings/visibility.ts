// Which drawings show at the chart's timeframe.
import type { Drawing, DrawingVisibility, VisibilityUnit } from './document';

const RESOLUTIONS: Record<string, string> = {
  S1: '1S',
  S5: '5S',
  S10: '10S',
  S15: '15S',
  S30: '30S',
  M1: '1',
  M2: '2',
  M3: '3',
  M5: '5',
  M10: '10',
  M15: '15',
  M30: '30',
  M45: '45',
  H1: '60',
  H2: '120',
  H3: '180',
  H4: '240',
  H6: '360',
  H8: '480',
  H12: '720',
  D1: '1D',
  W1: '1W',
  MN1: '1M',
};

// The resolution text of a timeframe ("H12" → "720"); null for an unknown one.
export function resolutionOf(timeframe: string): string | null {
  return RESOLUTIONS[timeframe.trim().toUpperCase()] ?? null;
}

// Whether a visibility record lets a drawing show at `resolution`.
export function visibleAt(visibility: DrawingVisibility | undefined, resolution: string | null | undefined): boolean {
  if (!visibility || !resolution) return true;
  const m = /^(\d+)([A-Z]*)$/.exec(resolution.trim().toUpperCase());
  if (!m) return true;
  const n = Math.max(1, Number(m[1]));
  const unit = (u: VisibilityUnit, value: number) => {
    const r = visibility[u];
    return r.on && r.from <= value && value <= r.to;
  };
  switch (m[2]) {
    case 'T':
      return visibility.ticks;
    case 'R':
      return visibility.ranges;
    case 'S':
      return unit('seconds', n);
    case 'D':
      return unit('days', n);
    case 'W':
      return unit('weeks', n);
    case 'M':
      return unit('months', n);
    case '':
      if (n % 60 === 0) return unit('hours', n / 60);
      if (n < 60) return unit('minutes', n);
      return unit('hours', Math.round(n / 60));
    default:
      return true;
  }
}

export function isShown(d: Drawing, opts: { hideAll: boolean; resolution: string | null }): boolean {
  if (d.hidden) return false;
  if (d.layer === 'trading-overlays') return true;
  if (opts.hideAll) return false;
  return visibleAt(d.visibility, opts.resolution);
}
