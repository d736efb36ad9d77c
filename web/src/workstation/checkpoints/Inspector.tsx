// The detail pane of the selected checkpoint: header with delete and report actions, the
// Overview, Trades and Risk tabs, and staging for resume.
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import type { CheckpointCommands } from '../../shared/commands';
import {
  MONTHS,
  date_and_time,
  format_duration,
  format_gated_drawdown_cash,
  format_gated_drawdown_percent,
  format_gated_percent,
  format_gated_profit_factor,
  format_money,
  format_money_signed,
  format_number_2,
  format_price,
  local_date_time,
  parts_from_millis,
} from '../../shared/format';
import { Button, ProgressBar, StatTile } from '../../shared/ui/primitives';
import { areaPath, curveGeometry, fanGeometry, finiteEquities, polyline, usableFanPoints } from './charts';
import { Glyph } from './glyphs';
import {
  CHECKPOINT_CHANGED,
  LEDGER_PAGE,
  type Ledger,
  type RiskView,
  type TradeFilter,
  appendPage,
  cacheKey,
  challengeRows,
  dealProgress,
  drawdownText,
  dropFile,
  insufficientFill,
  ledgerCache,
  netPercentText,
  readTradesPage,
  reasonTag,
  remainingTrades,
  riskCache,
  riskSufficient,
  sharpeHint,
  sideText,
  tradeMatches,
} from './inspector';
import { type Checkpoint, isValid, monogram } from './model';

export type InspectorTab = 'overview' | 'trades' | 'risk';

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const num = (v: unknown): number => (isFiniteNumber(v) ? v : 0);
const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : '');
const pnlTone = (v: number) => (v > 0 ? 'text-zelk-success' : v < 0 ? 'text-zelk-sell-light' : 'text-zelk-text-secondary');

export const savedLocal = (c: Checkpoint): string => {
  const t = local_date_time(c.saved_wall_msc);
  return t ? `Saved ${t}` : 'Saved unknown';
};

export function Monogram({ symbol, size = 40, dim }: { symbol: unknown; size?: number; dim?: boolean }) {
  const lines = dim ? ['?'] : monogram(symbol);
  return (
    <div
      aria-hidden="true"
      style={{ width: size, height: size }}
      className={`flex shrink-0 flex-col items-center justify-center rounded-zelk-control border border-zelk-border-muted bg-zelk-surface font-mono text-ws-meta leading-tight font-semibold ${dim ? 'text-zelk-text-muted opacity-60' : 'text-zelk-text-strong'}`}
    >
      {lines.map((line) => (
        <span key={line}>{line}</span>
      ))}
    </div>
  );
}

export interface InspectorProps {
  checkpoint: Checkpoint;
  staged: boolean;
  tab: InspectorTab;
  onTab: (tab: InspectorTab) => void;
  commands: CheckpointCommands;
  toast: (msg: string, type?: 'success' | 'error' | 'info') => void;
  onStage: () => void;
  onOpenLaunchpad: () => void;
  onDelete: () => void;
  onReloadList: () => void;
}

function TrashButton({ onDelete }: { onDelete: () => void }) {
  return (
    <Button size="hudIcon" variant="ghost" aria-label="Move to trash" title="Move to trash" onClick={onDelete}>
      <Glyph name="trash" />
    </Button>
  );
}

export function Inspector(props: InspectorProps) {
  const { checkpoint: c } = props;
  if (!isValid(c)) {
    const reason = (typeof c.invalid_reason === 'string' && c.invalid_reason) || 'Unreadable';
    return (
      <div className="flex flex-col gap-3" data-testid="cp-inspector">
        <div className="flex items-start gap-3">
          <Monogram symbol="" dim />
          <div className="min-w-0 flex-1">
            <div className="truncate font-mono text-ws-section text-zelk-text-strong">{c.file_name}</div>
            <div className="text-ws-label text-zelk-text-secondary">Unreadable checkpoint</div>
          </div>
          <TrashButton onDelete={props.onDelete} />
        </div>
        <p className="text-ws-body text-zelk-sell-light">{reason}</p>
        <p className="text-ws-label text-zelk-text-secondary">
          {`Size ${num(c.file_size_bytes)} bytes`} · {savedLocal(c)}
        </p>
        <Button variant="primary" full disabled title={reason}>
          Stage for resume
        </Button>
        <p className="text-ws-label text-zelk-text-muted">{reason}</p>
      </div>
    );
  }
  const tabs: { id: InspectorTab; label: string; count?: number }[] = [
    { id: 'overview', label: 'Overview' },
    { id: 'trades', label: 'Trades', count: num(c.deals_count) },
    { id: 'risk', label: 'Risk' },
  ];
  const onTabKey = (event: KeyboardEvent) => {
    const at = tabs.findIndex((t) => t.id === props.tab);
    if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
      event.preventDefault();
      const next = tabs[(at + (event.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
      props.onTab(next.id);
      document.getElementById(`cp-tab-${next.id}`)?.focus();
    }
  };
  return (
    <div className="flex flex-col gap-3" data-testid="cp-inspector">
      <div className="flex items-start gap-3">
        <Monogram symbol={c.symbol} />
        <div className="min-w-0 flex-1">
          <div className="truncate font-mono text-ws-section text-zelk-text-strong" title={c.session_name}>
            {c.session_name}
          </div>
          <div className="text-ws-label text-zelk-text-secondary">
            {(typeof c.symbol === 'string' && c.symbol.trim()) || 'Symbol not recorded'} · {savedLocal(c)}
          </div>
        </div>
        <TrashButton onDelete={props.onDelete} />
        <ReportMenu checkpoint={c} commands={props.commands} toast={props.toast} />
      </div>
      <div role="tablist" aria-label="Checkpoint details" className="flex gap-1 border-b border-zelk-border-muted" onKeyDown={onTabKey}>
        {tabs.map((t) => (
          <button
            key={t.id}
            id={`cp-tab-${t.id}`}
            type="button"
            role="tab"
            aria-selected={props.tab === t.id}
            aria-controls={`cp-tabpanel-${t.id}`}
            tabIndex={props.tab === t.id ? 0 : -1}
            onClick={() => props.onTab(t.id)}
            className={`-mb-px border-b-2 px-3 py-1.5 text-ws-label ${props.tab === t.id ? 'border-zelk-accent text-zelk-text-strong' : 'border-transparent text-zelk-text-secondary hover:text-zelk-text-primary'}`}
          >
            {t.label}
            {t.count !== undefined && <span className="tnum ml-1 text-zelk-text-muted">{t.count}</span>}
          </button>
        ))}
      </div>
      <div id={`cp-tabpanel-${props.tab}`} role="tabpanel" aria-labelledby={`cp-tab-${props.tab}`}>
        {props.tab === 'overview' && <OverviewTab checkpoint={c} />}
        {props.tab === 'trades' && <TradesTab checkpoint={c} commands={props.commands} onReloadList={props.onReloadList} />}
        {props.tab === 'risk' && <RiskTab checkpoint={c} commands={props.commands} />}
      </div>
      <StageArea checkpoint={c} staged={props.staged} onStage={props.onStage} onOpenLaunchpad={props.onOpenLaunchpad} />
    </div>
  );
}

// ---- Overview ----

function EquityChart({ checkpoint: c }: { checkpoint: Checkpoint }) {
  const width = 460;
  const height = 190;
  const values = finiteEquities(c.equity_curve);
  const geometry = curveGeometry(values, width, height, 6, c.initial_balance);
  const baseLabel = `${format_money(c.initial_balance)} start`;
  if (!geometry) {
    return (
      <svg
        role="img"
        aria-label="No realized equity curve for this checkpoint"
        viewBox={`0 0 ${width} ${height}`}
        preserveAspectRatio="none"
        className="h-[190px] w-full"
        data-testid="cp-equity-chart"
      >
        <title>Realized equity unavailable</title>
        <line x1={6} x2={width - 6} y1={height / 2} y2={height / 2} className="stroke-zelk-border" strokeDasharray="4 3" />
        <text x={width - 8} y={height / 2 - 4} textAnchor="end" className="fill-zelk-text-muted text-[10px]">
          {baseLabel}
        </text>
        <text x={width / 2} y={height / 2 + 18} textAnchor="middle" className="fill-zelk-text-secondary text-[12px]">
          {num(c.deals_count) === 0 ? 'No closed deals yet' : 'Equity curve unavailable'}
        </text>
      </svg>
    );
  }
  const first = values[0];
  const last = values[values.length - 1];
  const fill = geometry.rising ? 'fill-zelk-success' : 'fill-zelk-sell-light';
  const stroke = geometry.rising ? 'stroke-zelk-success' : 'stroke-zelk-sell-light';
  const end = geometry.points[geometry.points.length - 1];
  return (
    <svg
      role="img"
      aria-label={`Realized equity from ${first.toFixed(2)} to ${last.toFixed(2)} across ${values.length} point${values.length === 1 ? '' : 's'}`}
      viewBox={`0 0 ${width} ${height}`}
      preserveAspectRatio="none"
      className="h-[190px] w-full"
      data-testid="cp-equity-chart"
    >
      <title>{`Realized equity ${first.toFixed(2)} → ${last.toFixed(2)}`}</title>
      <path d={areaPath(geometry.points, height - 6)} className={fill} fillOpacity={0.14} />
      <line x1={6} x2={width - 6} y1={geometry.baselineY} y2={geometry.baselineY} className="stroke-zelk-border" strokeDasharray="4 3" />
      <text x={width - 8} y={geometry.baselineY - 4} textAnchor="end" className="fill-zelk-text-muted text-[10px]">
        {baseLabel}
      </text>
      <polyline points={polyline(geometry.points)} fill="none" className={stroke} strokeWidth={1.5} strokeLinejoin="round" />
      <circle cx={end.x} cy={end.y} r={2.5} className={fill} />
    </svg>
  );
}

function OverviewTab({ checkpoint: c }: { checkpoint: Checkpoint }) {
  const net = num(c.net_profit);
  const percent = netPercentText(c.performance_stats);
  const stats = (c.performance_stats ?? {}) as Record<string, unknown>;
  const trades = stats.total_trades;
  const values = finiteEquities(c.equity_curve);
  const deals = num(c.deals_count);
  const open = num(c.open_positions_count);
  const ddPercent = num(stats.max_drawdown_percent);
  const start = date_and_time(c.session_start_msc, c.sim_start_str);
  const stop = date_and_time(c.saved_time_msc, c.saved_time_str);
  return (
    <div className="flex flex-col gap-3 pt-3">
      <div>
        <div className="text-ws-meta uppercase tracking-wide text-zelk-text-secondary">Balance</div>
        <div className="tnum text-ws-display font-semibold text-zelk-text-strong">{format_money(c.balance)}</div>
        <div className="tnum text-ws-body">
          <span className={pnlTone(net)}>{format_money_signed(net)}</span>
          {percent && (
            <span className="ml-1 text-zelk-text-secondary" title="Net profit as a percent of the starting balance">
              {percent}
            </span>
          )}
        </div>
        {open > 0 && <div className="tnum text-ws-label text-zelk-text-secondary">{`Equity ${format_money(c.equity)} · ${open} open`}</div>}
      </div>
      <EquityChart checkpoint={c} />
      {values.length >= 2 && (
        <div className="tnum flex gap-3 text-ws-meta text-zelk-text-secondary">
          <span>{`min ${format_money(Math.min(...values))}`}</span>
          <span>{`max ${format_money(Math.max(...values))}`}</span>
          <span>{`final ${format_money(values[values.length - 1])}`}</span>
        </div>
      )}
      <div className="text-ws-meta text-zelk-text-muted" data-testid="cp-curve-caption">
        {`Realized equity · ${values.length} ${values.length === 1 ? 'point' : 'points'}`}
        {deals > values.length ? ` (downsampled from ${deals} deals)` : ''}
      </div>
      <div className="grid grid-cols-3 gap-2">
        <StatTile dense label="Positions" value={open} />
        <StatTile dense label="Deals" value={deals} />
        <StatTile dense label="Duration" value={format_duration(c.duration_ms)} />
        <StatTile dense label="Win rate" value={format_gated_percent(stats.win_rate_percent, trades)} />
        <StatTile dense label="Profit factor" value={format_gated_profit_factor(stats.profit_factor, trades)} />
        <div title="Largest peak-to-trough fall in closed-trade equity. Floating losses on open positions are not included.">
          <StatTile
            dense
            label="Realized drawdown"
            value={format_gated_drawdown_percent(stats.max_drawdown_percent, trades)}
            hint={num(trades) > 0 && num(stats.max_drawdown_cash) > 0 ? format_gated_drawdown_cash(stats.max_drawdown_cash, trades) : undefined}
            tone={num(trades) > 0 && ddPercent > 0 ? 'danger' : 'default'}
          />
        </div>
      </div>
      {c.challenge && typeof c.challenge === 'object' && (
        <div>
          <div className="mb-1 text-ws-label font-semibold text-zelk-text-strong">Challenge</div>
          <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-0.5 text-ws-label">
            {challengeRows(c.challenge, breachTime).map(([label, value]) => (
              <div key={label} className="contents">
                <dt className="text-zelk-text-secondary">{label}</dt>
                <dd className="tnum text-zelk-text-primary">{value}</dd>
              </div>
            ))}
          </dl>
        </div>
      )}
      <div>
        <div className="mb-1 text-ws-label font-semibold text-zelk-text-strong">Replay window</div>
        <div className="flex items-center gap-2 text-ws-label">
          <span className="h-2 w-2 rounded-full border border-zelk-accent" />
          <span className="h-px flex-1 bg-zelk-border" />
          <span className="h-2 w-2 rounded-full border border-zelk-accent" />
        </div>
        <div className="flex justify-between text-ws-meta text-zelk-text-secondary">
          <span>
            {start.date || 'unknown'} {start.time ? `${start.time} UTC` : 'Time unknown'} · Start
          </span>
          <span>
            {stop.date || 'unknown'} {stop.time ? `${stop.time} UTC` : 'Time unknown'} · Stopped
          </span>
        </div>
      </div>
    </div>
  );
}

function breachTime(ms: unknown): string {
  const parts = parts_from_millis(ms);
  if (!parts) return '';
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${MONTHS[parts.month - 1]} ${parts.day}, ${parts.year} ${pad(parts.hours)}:${pad(parts.minutes)}:${pad(parts.seconds)} UTC`;
}

// ---- Trades ----

function closedText(ms: unknown): string {
  const parts = parts_from_millis(ms);
  if (!parts) return '-';
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${MONTHS[parts.month - 1]} ${pad(parts.day)} ${pad(parts.hours)}:${pad(parts.minutes)}`;
}

function TradesTab({ checkpoint: c, commands, onReloadList }: { checkpoint: Checkpoint; commands: CheckpointCommands; onReloadList: () => void }) {
  const key = cacheKey(c);
  const [ledger, setLedger] = useState<Ledger | null>(() => ledgerCache.get(key) ?? null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [changed, setChanged] = useState(false);
  const [more, setMore] = useState(false);
  const [moreError, setMoreError] = useState<string | null>(null);
  const [filter, setFilter] = useState<TradeFilter>('all');
  const [attempt, setAttempt] = useState(0);
  const live = useRef(key);
  live.current = key;

  const fail = (failure: unknown, forKey: string) => {
    if (live.current !== forKey) return 'stale';
    if (failure === CHECKPOINT_CHANGED) {
      dropFile(c.file_path);
      setLedger(null);
      setChanged(true);
      return 'changed';
    }
    return 'other';
  };

  useEffect(() => {
    setChanged(false);
    setError(null);
    setMoreError(null);
    const cached = ledgerCache.get(key);
    setLedger(cached ?? null);
    setLoading(!cached);
    if (cached) return;
    const savedWallMsc = num(c.saved_wall_msc);
    commands.getCheckpointTrades({ filePath: c.file_path, offset: 0, limit: LEDGER_PAGE, expectedStamp: savedWallMsc }).then(
      (answer) => {
        if (live.current !== key) return;
        const page = readTradesPage(answer);
        const made: Ledger = { key, filePath: c.file_path, savedWallMsc, ...page };
        ledgerCache.set(key, made);
        setLedger(made);
        setLoading(false);
      },
      (failure) => {
        if (fail(failure, key) === 'other') setError(errorText(failure) || 'The ledger could not be read.');
        if (live.current === key) setLoading(false);
      },
    );
    // One read per checkpoint key (and per Retry); the checkpoint object itself changes on every list load.
  }, [key, attempt]);

  const showMore = () => {
    if (!ledger || more) return;
    setMore(true);
    setMoreError(null);
    const from = ledger;
    commands
      .getCheckpointTrades({ filePath: from.filePath, offset: from.trades.length, limit: LEDGER_PAGE, expectedStamp: from.savedWallMsc })
      .then(
        (answer) => {
          if (live.current !== from.key) return;
          const next = appendPage(from, readTradesPage(answer));
          ledgerCache.set(from.key, next);
          setLedger(next);
        },
        (failure) => {
          if (fail(failure, from.key) === 'other') setMoreError(errorText(failure) || 'The ledger could not be read.');
        },
      )
      .finally(() => setMore(false));
  };

  const stats = (c.performance_stats ?? {}) as Record<string, unknown>;
  const filters: { id: TradeFilter; label: string; count: number }[] = [
    { id: 'all', label: 'All', count: num(stats.total_trades) },
    { id: 'wins', label: 'Wins', count: num(stats.winning_trades) },
    { id: 'losses', label: 'Losses', count: num(stats.losing_trades) },
  ];

  if (changed) {
    return (
      <div className="flex flex-col items-start gap-2 pt-3 text-ws-body text-zelk-text-secondary" data-testid="cp-trades-changed">
        <p>This checkpoint changed while you were reading it.</p>
        <Button size="sm" onClick={onReloadList}>
          Reload list
        </Button>
      </div>
    );
  }
  if (error !== null) {
    return (
      <div className="flex flex-col items-start gap-2 pt-3 text-ws-body text-zelk-sell-light">
        <p>{error}</p>
        <Button size="sm" onClick={() => setAttempt((n) => n + 1)}>
          Retry
        </Button>
      </div>
    );
  }
  if (!ledger || loading) return <p className="pt-3 text-ws-body text-zelk-text-secondary">Reading trades...</p>;
  if (ledger.total === 0 && ledger.trades.length === 0) {
    return (
      <div className="pt-3 text-center">
        <div className="text-ws-section font-semibold text-zelk-text-strong">No closed trades</div>
        <div className="text-ws-body text-zelk-text-secondary">This checkpoint closed no deal yet. Open positions appear here once they close.</div>
      </div>
    );
  }
  const shown = ledger.trades.filter((t) => tradeMatches(t, filter));
  const remaining = remainingTrades(ledger);
  const digits = Math.min(8, ledger.priceDigits);
  return (
    <div className="flex flex-col gap-2 pt-3">
      <div role="radiogroup" aria-label="Filter closed trades" className="inline-flex gap-0.5 self-start rounded-zelk-control bg-zelk-surface-pressed p-0.5">
        {filters.map((f) => (
          <button
            key={f.id}
            type="button"
            role="radio"
            aria-checked={filter === f.id}
            onClick={() => setFilter(f.id)}
            className={`h-7 rounded-zelk-control border px-3 text-ws-label ${filter === f.id ? 'border-zelk-action-border bg-zelk-action text-zelk-text-strong' : 'border-transparent text-zelk-text-secondary'}`}
          >
            {f.label}
            <span className="tnum ml-1 text-zelk-text-muted">{f.count}</span>
          </button>
        ))}
      </div>
      <div className="max-h-[420px] overflow-auto">
        <table aria-label={ledger.symbol ? `${ledger.symbol} closed trades` : 'Closed trades'} className="w-full text-ws-label" data-testid="cp-trades-table">
          <thead className="sticky top-0 bg-zelk-card text-left text-zelk-text-secondary">
            <tr>
              <th className="py-1 pr-2 font-medium">Closed</th>
              <th className="py-1 pr-2 font-medium">Side</th>
              <th className="py-1 pr-2 font-medium">Lots</th>
              <th className="py-1 pr-2 font-medium">Entry → Exit</th>
              <th className="py-1 pr-2 font-medium">Net P&amp;L</th>
              <th className="py-1 font-medium">Reason</th>
            </tr>
          </thead>
          <tbody>
            {shown.length === 0 ? (
              <tr>
                <td colSpan={6} className="py-2 text-center text-zelk-text-secondary">
                  No trade matches this filter.
                </td>
              </tr>
            ) : (
              shown.map((t, i) => {
                const side = sideText(t.side);
                const pnl = num(t.net_pnl);
                return (
                  <tr key={`${t.ticket ?? 'x'}-${i}`} className="tnum border-t border-zelk-border-muted">
                    <td className="py-1 pr-2">{closedText(t.close_time_msc)}</td>
                    <td className="py-1 pr-2">
                      <span
                        className={`mr-1 inline-block h-1.5 w-1.5 rounded-full ${side === 'Buy' ? 'bg-zelk-buy-light' : side === 'Sell' ? 'bg-zelk-sell-light' : 'bg-zelk-text-muted'}`}
                      />
                      {side}
                    </td>
                    <td className="py-1 pr-2">{format_number_2(t.volume)}</td>
                    <td className="py-1 pr-2 font-mono">{`${format_price(t.open_price, digits)} → ${format_price(t.close_price, digits)}`}</td>
                    <td className={`py-1 pr-2 ${pnl > 0 ? 'text-zelk-success' : pnl < 0 ? 'text-zelk-sell-light' : ''}`}>{format_money_signed(pnl)}</td>
                    <td className="py-1">
                      <span className="rounded border border-zelk-border-muted px-1 text-ws-meta">{reasonTag(t.close_reason)}</span>
                    </td>
                  </tr>
                );
              })
            )}
          </tbody>
        </table>
      </div>
      {moreError && <p className="text-ws-label text-zelk-sell-light">{moreError}</p>}
      <div className="flex items-center justify-between text-ws-meta text-zelk-text-muted">
        <span>Sim time (UTC) · net of swap and commission</span>
        {remaining > 0 && (
          <Button size="sm" disabled={more} onClick={showMore}>
            {more ? 'Reading...' : `Show more (${remaining} remaining)`}
          </Button>
        )}
      </div>
    </div>
  );
}

// ---- Risk ----

function FanChart({ risk, checkpoint: c }: { risk: RiskView; checkpoint: Checkpoint }) {
  const width = 460;
  const height = 210;
  const mc = risk.monte_carlo ?? {};
  const points = usableFanPoints(mc.points);
  const g = fanGeometry(points, width, height, 6, c.initial_balance, mc.end_p5, mc.end_p95);
  if (!g) return <p className="py-6 text-center text-ws-body text-zelk-text-secondary">Fan unavailable</p>;
  const endX = width - 6;
  return (
    <div>
      <svg role="img" aria-label="Monte Carlo fan" viewBox={`0 0 ${width} ${height}`} preserveAspectRatio="none" className="h-[210px] w-full" data-testid="cp-risk-fan">
        <path d={g.outer} className="fill-zelk-accent" fillOpacity={0.1} />
        <path d={g.inner} className="fill-zelk-accent" fillOpacity={0.18} />
        <line x1={6} x2={endX} y1={g.baselineY} y2={g.baselineY} className="stroke-zelk-border" strokeDasharray="4 3" />
        <text x={8} y={g.baselineY - 4} className="fill-zelk-text-muted text-[10px]">{`${format_money(g.startBalance)} start`}</text>
        <polyline points={polyline(g.median)} fill="none" className="stroke-zelk-accent" strokeDasharray="4 3" strokeWidth={1.25} />
        <polyline points={polyline(g.actual)} fill="none" className="stroke-zelk-text-strong" strokeWidth={1.5} strokeLinejoin="round" />
        <circle cx={g.actual[g.actual.length - 1].x} cy={g.actual[g.actual.length - 1].y} r={2.5} className="fill-zelk-text-strong" />
        <text x={endX} y={Math.max(11, g.endP95Y - 4)} textAnchor="end" className="fill-zelk-text-secondary text-[10px]">
          {format_money(mc.end_p95)}
        </text>
        <text x={endX} y={Math.min(height - 3, g.endP5Y + 12)} textAnchor="end" className="fill-zelk-text-secondary text-[10px]">
          {format_money(mc.end_p5)}
        </text>
      </svg>
      <div className="flex gap-3 text-ws-meta text-zelk-text-secondary">
        <span>Actual</span>
        <span>Median</span>
        <span>50% of runs</span>
        <span>90% of runs</span>
      </div>
    </div>
  );
}

function RiskTab({ checkpoint: c, commands }: { checkpoint: Checkpoint; commands: CheckpointCommands }) {
  const key = cacheKey(c);
  const [risk, setRisk] = useState<RiskView | null>(() => riskCache.get(key) ?? null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const live = useRef(key);
  live.current = key;

  useEffect(() => {
    setError(null);
    const cached = riskCache.get(key);
    setRisk(cached ?? null);
    if (cached) return;
    commands.getCheckpointRisk(c.file_path).then(
      (answer) => {
        if (live.current !== key) return;
        if (!answer || typeof answer !== 'object') {
          setError('The risk query could not be read.');
          return;
        }
        riskCache.set(key, answer as RiskView);
        setRisk(answer as RiskView);
      },
      (failure) => live.current === key && setError(errorText(failure) || 'The risk query could not be read.'),
    );
    // One read per checkpoint key (and per Retry); the checkpoint object itself changes on every list load.
  }, [key, attempt]);

  if (error !== null) {
    return (
      <div className="flex flex-col items-start gap-2 pt-3 text-ws-body text-zelk-sell-light">
        <p>{error}</p>
        <Button size="sm" onClick={() => setAttempt((n) => n + 1)}>
          Retry
        </Button>
      </div>
    );
  }
  if (!risk) return <p className="pt-3 text-ws-body text-zelk-text-secondary">Reading risk...</p>;
  if (!riskSufficient(risk)) {
    return (
      <div className="flex flex-col gap-2 pt-3" data-testid="cp-risk-insufficient">
        <ProgressBar percent={insufficientFill(risk) * 100} label="Closed deals" />
        <p className="text-ws-body text-zelk-text-secondary">{`Needs ${num(risk.min_deals)} closed deals. This checkpoint has ${num(risk.closed_deals)}.`}</p>
      </div>
    );
  }
  const mc = risk.monte_carlo ?? {};
  const points = usableFanPoints(mc.points);
  const lastActual = points.length ? points[points.length - 1].actual : null;
  const progress = dealProgress(risk);
  return (
    <div className="flex flex-col gap-3 pt-3">
      <div className="flex items-center gap-2">
        <span className="text-ws-section font-semibold text-zelk-text-strong">Monte Carlo</span>
        <span
          className={`rounded-full border px-2 py-0.5 text-ws-meta ${risk.confidence === 'high' ? 'border-zelk-accent text-zelk-accent' : 'border-zelk-border-muted text-zelk-text-secondary'}`}
        >
          {risk.confidence === 'high' ? 'High confidence' : 'Moderate confidence'}
        </span>
      </div>
      <p className="text-ws-label text-zelk-text-secondary">{`${num(mc.runs)} bootstrap runs of ${num(risk.closed_deals)} closed deals · seeded from the session id`}</p>
      <FanChart risk={risk} checkpoint={c} />
      <div className="grid grid-cols-2 gap-2">
        <StatTile dense label="P(profit)" value={isFiniteNumber(mc.prob_profit_percent) ? `${Math.round(mc.prob_profit_percent)}%` : '-'} hint="runs ending above the start balance" />
        <StatTile dense label="Median end" value={format_money(mc.median_end)} hint={lastActual !== null ? `actual ${format_money(lastActual)}` : undefined} />
        <StatTile dense label="Worst 5% drawdown" value={drawdownText(mc.drawdown_p95_percent)} tone="danger" hint="realized peak to trough" />
        <div title="Daily realized P&L over weekdays, annualized by the square root of 252, risk-free rate 0.">
          <StatTile dense label="Sharpe" value={format_number_2(risk.sharpe)} hint={sharpeHint(risk)} />
        </div>
      </div>
      <div className="flex flex-col gap-1">
        <div className="flex justify-between text-ws-meta text-zelk-text-secondary">
          <span>{`${num(risk.closed_deals)} closed deals`}</span>
          <span>{`${num(risk.min_deals)} minimum · ${num(risk.recommended_deals)} recommended`}</span>
        </div>
        <div className="relative h-1.5 rounded-full bg-zelk-surface-pressed">
          <div className="h-full rounded-full bg-zelk-accent" style={{ width: `${(progress.fill * 100).toFixed(1)}%` }} />
          <div className="absolute top-[-2px] h-[10px] w-px bg-zelk-text-secondary" style={{ left: `${(progress.tick * 100).toFixed(1)}%` }} />
        </div>
      </div>
      <p className="text-ws-meta text-zelk-text-muted">
        Bootstrap resamples this session's own trades and assumes they are independent and representative. It is a rehearsal of variance, not a forecast.
      </p>
    </div>
  );
}

// ---- Report menu ----

type ReportItem = 'open' | 'save' | 'csv';

export function enabledReportItems(dealsCount: number): ReportItem[] {
  return dealsCount > 0 ? ['open', 'save', 'csv'] : ['open', 'save'];
}

// The next enabled item for a key, wrapping around; null when the key does not move.
export function nextReportItem(items: ReportItem[], current: ReportItem | null, key: string): ReportItem | null {
  if (items.length === 0) return null;
  const at = current ? items.indexOf(current) : -1;
  if (key === 'ArrowDown') return items[(at + 1 + items.length) % items.length];
  if (key === 'ArrowUp') return items[(at - 1 + items.length * 2) % items.length];
  if (key === 'Home') return items[0];
  if (key === 'End') return items[items.length - 1];
  return null;
}

function ReportMenu({ checkpoint: c, commands, toast }: { checkpoint: Checkpoint; commands: CheckpointCommands; toast: InspectorProps['toast'] }) {
  const [open, setOpen] = useState(false);
  const [running, setRunning] = useState<ReportItem | null>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const button = { get current() { return wrap.current?.querySelector<HTMLButtonElement>('button[aria-haspopup]') ?? null; } };
  const noDeals = num(c.deals_count) === 0;
  const enabled = enabledReportItems(num(c.deals_count));

  const focusItem = (item: ReportItem | null) => {
    if (item) menu.current?.querySelector<HTMLElement>(`[data-item="${item}"]`)?.focus();
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  useEffect(() => {
    if (!open) return undefined;
    focusItem(enabled[0] ?? null);
    const onDown = (event: MouseEvent) => {
      const target = event.target as Node;
      if (!menu.current?.contains(target) && !button.current?.contains(target)) close(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const choose = async (item: ReportItem) => {
    if (running || !enabled.includes(item)) return;
    setRunning(item);
    try {
      if (item === 'open') {
        await commands.openCheckpointReport(c.file_path);
        toast('Report opened', 'success');
      } else if (item === 'save') {
        const path = await commands.saveCheckpointReport(c.file_path);
        if (typeof path === 'string' && path) toast(`Report saved to ${path}`, 'success');
      } else {
        const path = await commands.exportCheckpointTradesCsv(c.file_path);
        if (typeof path === 'string' && path) toast(`Trades exported to ${path}`, 'success');
      }
    } catch (failure) {
      console.error('[ReportMenu] report command failed:', failure);
      toast('Could not generate the report.', 'error');
    } finally {
      setRunning(null);
      close(true);
    }
  };

  const onMenuKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(true);
      return;
    }
    const current = (document.activeElement as HTMLElement | null)?.dataset?.item as ReportItem | undefined;
    const next = nextReportItem(enabled, current ?? null, event.key);
    if (next) {
      event.preventDefault();
      focusItem(next);
    }
  };

  const items: { id: ReportItem; label: string; sub?: string; disabled?: boolean; title?: string }[] = [
    { id: 'open', label: 'Open full report', sub: 'Self-contained HTML, opens in your browser' },
    { id: 'save', label: 'Save report as HTML...' },
    { id: 'csv', label: 'Export trades as CSV', disabled: noDeals, title: noDeals ? 'No closed trades' : undefined },
  ];
  return (
    <div className="relative" ref={wrap}>
      <Button size="sm" aria-haspopup="menu" aria-expanded={open} onClick={() => (open ? close(true) : setOpen(true))}>
        <Glyph name="file" />
        Report
      </Button>
      {open && (
        <div
          ref={menu}
          role="menu"
          aria-label="Report"
          onKeyDown={onMenuKey}
          className="absolute top-full right-0 z-40 mt-1 flex w-[248px] flex-col rounded-zelk-panel border border-zelk-border-muted bg-zelk-card p-1 shadow-zelk-raised"
        >
          {items.map((item) => (
            <button
              key={item.id}
              type="button"
              role="menuitem"
              data-item={item.id}
              tabIndex={-1}
              disabled={item.disabled || running !== null}
              title={item.title}
              onClick={() => void choose(item.id)}
              className="flex flex-col items-start rounded-zelk-control px-2 py-1.5 text-left text-ws-label text-zelk-text-primary hover:bg-zelk-surface-hover focus:bg-zelk-surface-hover disabled:opacity-45"
            >
              <span>{running === item.id ? 'Generating...' : item.label}</span>
              {item.sub && <span className="text-ws-meta text-zelk-text-muted">{item.sub}</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// ---- staging ----

function StageArea({ checkpoint: c, staged, onStage, onOpenLaunchpad }: { checkpoint: Checkpoint; staged: boolean; onStage: () => void; onOpenLaunchpad: () => void }) {
  const stop = date_and_time(c.saved_time_msc, c.saved_time_str);
  const when = stop.date ? `${stop.date}${stop.time ? ` ${stop.time} UTC` : ''}` : 'this checkpoint';
  return (
    <div className="flex flex-col gap-2 border-t border-zelk-border-muted pt-3">
      <Button variant="primary" full disabled={staged} onClick={onStage}>
        {staged ? 'Staged for resume' : 'Stage for resume'}
      </Button>
      {staged && (
        <Button full onClick={onOpenLaunchpad}>
          Open Launchpad
        </Button>
      )}
      <p className="text-ws-label text-zelk-text-secondary">
        {staged ? `Staged. Launch it from the Launchpad to continue from ${when}.` : 'Stages this checkpoint on the Launchpad.'}
      </p>
    </div>
  );
}

