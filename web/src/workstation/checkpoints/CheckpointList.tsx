// The grouped checkpoint list with its rows and sparklines, and the session-results strip.
import { type KeyboardEvent, useRef } from 'react';
import { format_duration, format_money, format_money_signed } from '../../shared/format';
import { Button } from '../../shared/ui/primitives';
import { curveGeometry, finiteEquities, polyline } from './charts';
import { Monogram, savedLocal } from './Inspector';
import { challengeBadge } from './inspector';
import {
  type Checkpoint,
  type Group,
  STRIP_HALF,
  countLabel,
  isAutomatic,
  isSuperseded,
  isValid,
  simStart,
  simStop,
  stripBars,
  symbolOf,
} from './model';

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const pnlTone = (v: number) => (v > 0 ? 'text-zelk-success' : v < 0 ? 'text-zelk-sell-light' : 'text-zelk-text-secondary');

export function Sparkline({ checkpoint: c }: { checkpoint: Checkpoint }) {
  const values = finiteEquities(c.equity_curve);
  const g = curveGeometry(values, 150, 44, 4, c.initial_balance);
  if (!g || g.min === g.max) {
    return (
      <div className="flex h-[44px] w-[150px] shrink-0 flex-col items-center justify-center gap-1" data-testid="cp-sparkline-empty">
        <div className="w-full border-t border-dashed border-zelk-border" />
        <span className="text-ws-meta text-zelk-text-muted">{num(c.deals_count) === 0 ? 'No closed deals' : 'No curve data'}</span>
      </div>
    );
  }
  return (
    <svg width={150} height={44} viewBox="0 0 150 44" aria-hidden="true" className="shrink-0">
      <polyline points={polyline(g.points)} fill="none" strokeWidth={1.5} strokeLinejoin="round" className={g.rising ? 'stroke-zelk-success' : 'stroke-zelk-sell-light'} />
    </svg>
  );
}

function Badge({ children, tone = 'neutral', title }: { children: string; tone?: 'neutral' | 'accent' | 'danger' | 'success'; title?: string }) {
  const tones = {
    neutral: 'border-zelk-border-muted text-zelk-text-secondary',
    accent: 'border-zelk-accent/60 text-zelk-accent',
    danger: 'border-zelk-sell/60 text-zelk-sell-light',
    success: 'border-zelk-success/60 text-zelk-success',
  };
  return (
    <span title={title} className={`shrink-0 rounded border px-1 text-ws-meta ${tones[tone]}`}>
      {children}
    </span>
  );
}

export interface RowProps {
  checkpoint: Checkpoint;
  selected: boolean;
  staged: boolean;
  wide: boolean; // list at least 600 px: sparkline
  sideBySide: boolean;
  onSelect: () => void;
  onStage: () => void;
  onKeyDown: (event: KeyboardEvent<HTMLElement>) => void;
}

export function CheckpointRow({ checkpoint: c, selected, staged, wide, sideBySide, onSelect, onStage, onKeyDown }: RowProps) {
  const valid = isValid(c);
  const symbol = symbolOf(c);
  const net = num(c.net_profit);
  const deals = num(c.deals_count);
  const positions = num(c.open_positions_count);
  const dim = !valid || isSuperseded(c);
  const reason = (typeof c.invalid_reason === 'string' && c.invalid_reason) || 'Unreadable';
  const badge = challengeBadge(c.challenge);
  return (
    <div
      data-path={c.file_path}
      className={`flex min-h-[4.75rem] items-center gap-3 border-l-2 px-3 py-2 ${selected ? 'border-zelk-accent bg-zelk-accent/10' : staged ? 'border-transparent bg-zelk-surface' : 'border-transparent'} ${dim ? 'opacity-70' : ''}`}
    >
      <button
        type="button"
        data-cp-row=""
        aria-label={valid ? `Inspect ${c.session_name ?? ''} (${symbol || 'Unknown'})` : `Inspect ${c.session_name ?? c.file_name ?? ''} (unreadable)`}
        aria-current={selected ? 'true' : undefined}
        onClick={onSelect}
        onKeyDown={onKeyDown}
        className="flex min-w-0 flex-1 items-center gap-3 text-left outline-offset-2"
      >
        <Monogram symbol={c.symbol} dim={!valid} />
        <div className="min-w-0 flex-1">
          {valid ? (
            <>
              <div className="flex min-w-0 flex-wrap items-center gap-1">
                <span className="truncate font-mono text-ws-body text-zelk-text-strong">{c.session_name}</span>
                {isAutomatic(c) && <Badge>Auto</Badge>}
                <Badge tone={symbol ? 'accent' : 'neutral'}>{symbol || 'Unknown'}</Badge>
                {isSuperseded(c) && <Badge title={`A newer copy of this session is saved as ${c.superseded_by}`}>Superseded</Badge>}
                {staged && <Badge tone="success">Staged</Badge>}
                {badge && <Badge tone={badge === 'Failed' ? 'danger' : badge === 'Passed' ? 'success' : 'neutral'}>{badge}</Badge>}
              </div>
              <div className="text-ws-label text-zelk-text-secondary">{`${simStart(c)} → ${simStop(c)} · ${format_duration(c.duration_ms)}`}</div>
              <div className="text-ws-meta text-zelk-text-muted">
                {[countLabel(positions, 'position', 'positions'), countLabel(deals, 'deal', 'deals'), savedLocal(c)].join(' · ')}
              </div>
            </>
          ) : (
            <>
              <div className="flex min-w-0 flex-wrap items-center gap-1">
                <span className="truncate font-mono text-ws-body text-zelk-text-strong">{c.file_name}</span>
                <Badge tone="danger">Unreadable</Badge>
                {staged && <Badge tone="success">Staged</Badge>}
              </div>
              <div className="text-ws-label text-zelk-sell-light">{reason}</div>
              <div className="text-ws-meta text-zelk-text-muted">{`${num(c.file_size_bytes)} bytes · ${savedLocal(c)}`}</div>
            </>
          )}
        </div>
        {wide &&
          (valid ? (
            <Sparkline checkpoint={c} />
          ) : (
            <span className="flex h-[44px] w-[150px] shrink-0 items-center justify-center text-ws-meta text-zelk-text-muted">No data</span>
          ))}
        <div className="tnum shrink-0 text-right">
          <div className="text-ws-body text-zelk-text-strong">{valid ? format_money(c.balance) : '—'}</div>
          {valid && <div className={`text-ws-label ${pnlTone(net)}`}>{format_money_signed(net)}</div>}
        </div>
      </button>
      {!sideBySide && (
        <Button size="sm" aria-label="Stage for resume" title={valid ? undefined : reason} disabled={!valid} onClick={onStage}>
          Stage
        </Button>
      )}
    </div>
  );
}

export function GroupHeader({ label, count }: { label: string; count: number }) {
  return (
    <div className="sticky top-0 z-10 flex items-center gap-2 bg-zelk-card px-3 py-1.5">
      <span className="h-2 w-2 rounded-full border border-zelk-accent" />
      <span className="text-ws-meta font-semibold tracking-wide text-zelk-text-secondary uppercase">{label}</span>
      <span className="text-ws-meta text-zelk-text-muted">{countLabel(count, 'checkpoint', 'checkpoints')}</span>
      <span className="h-px flex-1 bg-zelk-border-muted" />
    </div>
  );
}

export interface ListProps {
  groups: Group[];
  selectedPath: string | null;
  stagedPath: string | null;
  wide: boolean;
  sideBySide: boolean;
  onSelect: (c: Checkpoint) => void;
  onStage: (c: Checkpoint) => void;
}

export function CheckpointGroups({ groups, selectedPath, stagedPath, wide, sideBySide, onSelect, onStage }: ListProps) {
  const root = useRef<HTMLDivElement>(null);
  const moveFocus = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    const rows = Array.from(root.current?.querySelectorAll<HTMLElement>('[data-cp-row]') ?? []);
    const at = rows.indexOf(event.currentTarget);
    const next = rows[at + (event.key === 'ArrowDown' ? 1 : -1)];
    if (next) {
      event.preventDefault();
      next.focus();
    }
  };
  return (
    <div ref={root} data-testid="cp-list">
      {groups.map((g) => (
        <section key={g.key} data-group={g.label ?? ''}>
          {g.label !== null && <GroupHeader label={g.label} count={g.items.length} />}
          {g.items.map((c) => (
            <CheckpointRow
              key={c.file_path}
              checkpoint={c}
              selected={c.file_path === selectedPath}
              staged={c.file_path === stagedPath}
              wide={wide}
              sideBySide={sideBySide}
              onSelect={() => onSelect(c)}
              onStage={() => onStage(c)}
              onKeyDown={moveFocus}
            />
          ))}
        </section>
      ))}
    </div>
  );
}

// ---- session-results strip ----

export function ResultsStrip({ order, inspectedPath, onPick }: { order: Checkpoint[]; inspectedPath: string | null; onPick: (c: Checkpoint) => void }) {
  const bars = stripBars(order);
  const root = useRef<HTMLDivElement>(null);
  const onKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    const all = Array.from(root.current?.querySelectorAll<HTMLButtonElement>('button') ?? []);
    const next = all[all.indexOf(event.currentTarget) + (event.key === 'ArrowRight' ? 1 : -1)];
    if (next) {
      event.preventDefault();
      next.focus();
    }
  };
  return (
    <div className="flex h-[34px] w-[326px] items-center gap-2" data-testid="cp-results-strip">
      <div className="flex flex-col leading-tight">
        <span className="text-ws-meta font-semibold text-zelk-text-secondary">SESSION RESULTS</span>
        <span className="text-ws-meta text-zelk-text-muted">{`Last ${bars.length} sessions`}</span>
      </div>
      <div ref={root} className="relative flex h-[34px] flex-1 items-stretch gap-[4px]">
        {bars.map((bar) => {
          const c = bar.checkpoint;
          const inspected = c.file_path === inspectedPath;
          const color = inspected ? 'bg-zelk-accent' : bar.direction === 'up' ? 'bg-zelk-success' : bar.direction === 'down' ? 'bg-zelk-sell-light' : 'bg-zelk-text-muted';
          const top = bar.direction === 'up' ? STRIP_HALF - bar.height : STRIP_HALF;
          return (
            <button
              key={c.file_path}
              type="button"
              title={`${c.session_name ?? ''} · ${symbolOf(c)} · ${format_money_signed(num(c.net_profit))}`}
              aria-label={`${c.session_name ?? ''} · ${symbolOf(c)} · ${format_money_signed(num(c.net_profit))}`}
              onClick={() => onPick(c)}
              onKeyDown={onKey}
              className="relative h-full w-[6px] shrink-0"
            >
              <span className={`absolute left-0 w-[6px] ${color}`} style={{ top, height: bar.height }} />
            </button>
          );
        })}
      </div>
    </div>
  );
}
