// The 64-pixel market-session ribbon: a 24-hour UTC strip with each session's bars in its lane
// and a needle at the replay time.
import { type MouseEvent, useEffect, useMemo, useState } from 'react';
import { cx, useSim } from './context';
import { SESSION_LANES, type SessionLane, type SessionTone, needle_percent, ribbon_pieces } from './views';

export const RIBBON_HEIGHT = 64;
const LANE_TOP: Record<SessionLane, number> = { asia: 14, london: 28, ny: 42 };
const TONE: Record<SessionTone, string> = {
  pacific: 'bg-zelk-ribbon-pacific',
  asia: 'bg-zelk-ribbon-asia',
  london: 'bg-zelk-ribbon-london',
  ny: 'bg-zelk-ribbon-ny',
  nyse: 'bg-zelk-ribbon-nyse',
};
const AXIS_HOURS = [0, 4, 8, 12, 16, 20, 24];
// The hour labels take the frame's bottom 10 pixels; no bar reaches into them.
export const AXIS_LABEL_HEIGHT = 10;

// A bar's place in its lane: the exchange hours of NYSE sit inside the New York bar, whose top
// two pixels stay in view above them, both ending above the hour labels.
export function barBox(p: { lane: SessionLane; tone: SessionTone }): { top: number; height: number } {
  if (p.tone === 'nyse') return { top: LANE_TOP[p.lane], height: 9 };
  return { top: LANE_TOP[p.lane] - (p.lane === 'ny' ? 2 : 0), height: 11 };
}
const floorMinute = (ms: number) => Math.floor(ms / 60_000) * 60_000;

// The wall clock to the minute, for standby; re-read twice a minute.
function useWallMinute(active: boolean): number {
  const [now, setNow] = useState(() => floorMinute(Date.now()));
  useEffect(() => {
    if (!active) return undefined;
    const id = window.setInterval(() => setNow(floorMinute(Date.now())), 30_000);
    return () => window.clearInterval(id);
  }, [active]);
  return now;
}

export function SessionRibbon({
  onDrag,
  grow = 'down',
  windowDraggable = true,
}: {
  onDrag?: (event: MouseEvent<HTMLElement>) => void;
  grow?: 'up' | 'down';
  windowDraggable?: boolean;
}) {
  const simTime = useSim((s) => (s.simState ? floorMinute(s.simState.sim_time_msc) : null));
  const needle = useSim((s) => (s.simState ? needle_percent(s.simState.hour, s.simState.minute, s.simState.second) : null));
  const wall = useWallMinute(simTime === null);
  const reference = simTime ?? wall;
  const pieces = useMemo(() => ribbon_pieces(reference), [reference]);

  return (
    <div
      data-testid="session-ribbon"
      data-drag-region={windowDraggable ? 'true' : undefined}
      onMouseDown={windowDraggable ? onDrag : undefined}
      className={cx(
        'relative shrink-0 select-none overflow-hidden bg-zelk-card px-16',
        grow === 'up' ? 'border-b border-zelk-border-muted' : 'border-t border-zelk-border-muted',
      )}
      style={{ height: RIBBON_HEIGHT }}
    >
      <div className="absolute inset-y-0 left-0 w-16 whitespace-nowrap text-[9px] font-semibold tracking-wide text-zelk-text-muted">
        {SESSION_LANES.map((l) => (
          <div key={l.lane} className="absolute left-2 leading-[10px]" style={{ top: LANE_TOP[l.lane] }}>
            {l.label}
          </div>
        ))}
      </div>
      <div className="relative h-full" data-testid="ribbon-frame">
        {Array.from({ length: 25 }, (_, h) => (
          <div
            key={h}
            className={cx('absolute top-0', AXIS_HOURS.includes(h) ? 'h-full bg-zelk-border-muted/60' : 'h-1.5 bg-zelk-border-muted')}
            style={{ left: `${((h / 24) * 100).toFixed(3)}%`, width: 1 }}
          />
        ))}
        {AXIS_HOURS.map((h) => (
          <div
            key={`label-${h}`}
            data-hour-label={h}
            className="absolute bottom-0 -translate-x-1/2 text-[9px] leading-[10px] text-zelk-text-muted"
            style={{ left: `${((h / 24) * 100).toFixed(3)}%` }}
          >
            {String(h).padStart(2, '0')}
          </div>
        ))}
        {pieces.map((p, i) => {
          const box = barBox(p);
          return (
            <div
              key={`${p.name}-${i}`}
              data-session={p.name}
              title={p.name}
              className={cx('absolute overflow-hidden rounded-sm px-1 text-[9px] text-zelk-text-strong', TONE[p.tone])}
              style={{ top: box.top, height: box.height, lineHeight: `${box.height}px`, left: p.left, width: p.width, opacity: p.opacity }}
            >
              {p.label}
            </div>
          );
        })}
        {needle !== null && (
          <div
            data-testid="ribbon-needle"
            className="absolute inset-y-0 w-px bg-zelk-ribbon-needle"
            style={{ left: `${needle.toFixed(3)}%` }}
          />
        )}
      </div>
    </div>
  );
}
