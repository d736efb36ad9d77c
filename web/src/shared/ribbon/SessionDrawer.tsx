// The session drawer under (or above) the deck's bar: Trades, History, Stats, Calendar, Config,
// Save and, during a challenge, Challenge. The page passes the handlers of the actions that
// differ between windows.
import { type MouseEvent, type ReactNode, useEffect, useState } from 'react';
import { SimCommand } from '../commands';
import { format_money, format_percent_signed } from '../format';
import type { PanelTab } from '../store';
import type { ChallengeState, ChartCalendarEvent } from '../types';
import { Icon } from '../ui/Icon';
import { Button, EmptyState, SegmentedControl, StatTile, ToggleSwitch } from '../ui/primitives';
import { cx, sendQuietly, usePieceStore, useSessionEnv, useSim } from './context';
import {
  type CurrencyFilter,
  IMPACT_THRESHOLD,
  type ImpactFilter,
  type TimeHorizon,
  filter_calendar,
  history_close_time,
  history_reason_label,
  pips_text,
  relative_time,
  sign_tone,
  signed_money,
} from './views';

export const DRAWER_HEIGHT = 276;
export const HISTORY_CAP = 200;

export interface SessionDrawerProps {
  grow?: 'up' | 'down';
  onDrag?: (event: MouseEvent<HTMLElement>) => void;
  onRowAction: (kind: 'BREAKEVEN' | 'CLOSE', ticket: number) => void;
  onArmBoth: (ticket: number) => void;
  onPartialClose: (ticket: number, percent: number) => void;
  onArmPending: (ticket: number) => void;
  onCancelPending: (ticket: number) => void;
  onBulkClose: (mode: 1 | 2) => void;
  onPnlMode: (mode: 'CASH' | 'PIPS') => void;
  onNewsToggle: () => void;
  onDealHistoryToggle: () => void;
  onAutoPauseToggle: () => void;
  checkpointName: string;
  onCheckpointNameChange: (name: string) => void;
  onSaveCheckpoint: () => void;
  onEndSession: () => void;
  timeHorizon: TimeHorizon;
  onTimeHorizon: (horizon: TimeHorizon) => void;
  mt5PipeDisabledReason?: string | null;
  chartLocalMode?: boolean;
  onImpactFilterChange?: (filter: ImpactFilter) => void;
  initialImpactFilter?: ImpactFilter;
  heightPx?: number;
  windowDraggable?: boolean;
  onToggleGrid?: () => void;
  gridVisible?: boolean;
}

const TAB_LABELS: Record<PanelTab, string> = {
  trades: 'Trades',
  history: 'History',
  stats: 'Stats',
  calendar: 'Calendar',
  config: 'Config',
  save: 'Save',
  challenge: 'Challenge',
};
const BASE_TABS: PanelTab[] = ['trades', 'history', 'stats', 'calendar', 'config', 'save'];

const TONE_TEXT = { neutral: 'text-zelk-text-primary', success: 'text-zelk-success', loss: 'text-zelk-sell-light' };
const th = 'sticky top-0 bg-zelk-card px-1.5 py-1 text-left font-medium text-zelk-text-muted';
const td = 'px-1.5 py-0.5';
const rowButton =
  'h-5 rounded-zelk-control border border-zelk-border-muted bg-zelk-surface px-1.5 text-ws-meta text-zelk-text-primary hover:bg-zelk-surface-hover disabled:opacity-40';

export function SessionDrawer(props: SessionDrawerProps) {
  const { grow = 'down', onDrag, heightPx = DRAWER_HEIGHT, windowDraggable = true, chartLocalMode = false } = props;
  const store = usePieceStore();
  const challenge = useSim((s) => s.challenge);
  const active = useSim((s) => s.activeTab);
  const positionsCount = useSim((s) => s.positions.length + s.pendingOrders.length);
  const eventsCount = useSim((s) => s.calendarEvents.length);
  const historyCount = useSim((s) => s.closedTradesTotal);
  const [impact, setImpact] = useState<ImpactFilter>(props.initialImpactFilter ?? 'MED_HIGH');
  const [currency, setCurrency] = useState<CurrencyFilter>('RELEVANT');

  // The Challenge tab leaves with the challenge.
  const tab: PanelTab = active === 'challenge' && !challenge ? 'trades' : active;
  useEffect(() => {
    if (active === 'challenge' && !challenge) store.getState().setActiveTab('trades');
  }, [active, challenge, store]);

  const tabs = challenge ? [...BASE_TABS, 'challenge' as const] : BASE_TABS;
  const counts: Partial<Record<PanelTab, number>> = { trades: positionsCount, calendar: eventsCount, history: historyCount };
  const draggable = windowDraggable && !chartLocalMode;

  return (
    <div
      data-testid="session-drawer"
      data-drag-region={draggable ? 'true' : undefined}
      onMouseDown={draggable ? onDrag : undefined}
      className={cx('flex shrink-0 flex-col bg-zelk-card text-ws-label', grow === 'up' ? 'border-b border-zelk-border-muted' : 'border-t border-zelk-border-muted')}
      style={{ height: heightPx }}
    >
      <div role="tablist" aria-label="Session panels" className="flex h-8 shrink-0 items-center gap-0.5 border-b border-zelk-border-muted px-2">
        {tabs.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={tab === t}
            onClick={() => store.getState().setActiveTab(t)}
            className={cx(
              'flex h-6 items-center gap-1 rounded-zelk-control px-2 text-ws-label',
              tab === t ? 'bg-zelk-action text-zelk-text-strong' : 'text-zelk-text-secondary hover:text-zelk-text-primary',
            )}
          >
            {TAB_LABELS[t]}
            {(counts[t] ?? 0) > 0 && <span className="tnum rounded-full bg-zelk-surface px-1.5 text-ws-meta text-zelk-text-primary">{counts[t]}</span>}
          </button>
        ))}
        <Icon name="grip" className="ml-auto text-zelk-text-muted" />
      </div>
      <div className="min-h-0 flex-1 overflow-auto" role="tabpanel" aria-label={TAB_LABELS[tab]}>
        {tab === 'trades' && <TradesPanel {...props} />}
        {tab === 'history' && <HistoryPanel />}
        {tab === 'stats' && <StatsPanel />}
        {tab === 'calendar' && (
          <CalendarPanel
            {...props}
            impact={impact}
            currency={currency}
            onImpact={(f) => {
              setImpact(f);
              props.onImpactFilterChange?.(f);
            }}
            onCurrency={setCurrency}
          />
        )}
        {tab === 'config' && <ConfigPanel {...props} />}
        {tab === 'save' && <SavePanel {...props} />}
        {tab === 'challenge' && challenge && <ChallengePanel challenge={challenge} />}
      </div>
    </div>
  );
}

// ---- trades ----

function Field({ label, title, suffix, value, onChange, min, max, step }: { label: string; title: string; suffix: string; value: number; onChange: (v: number) => void; min: number; max?: number; step: number }) {
  return (
    <label className="flex items-center gap-1 text-ws-meta text-zelk-text-secondary" title={title}>
      {label}
      <input
        type="number"
        aria-label={label}
        title={title}
        value={value}
        min={min}
        max={max}
        step={step}
        onChange={(e) => onChange(Number(e.currentTarget.value))}
        className="tnum h-6 w-14 rounded-zelk-control border border-zelk-border bg-zelk-surface px-1 text-ws-label text-zelk-text-strong outline-none focus:border-zelk-focus"
      />
      <span>{suffix}</span>
    </label>
  );
}

function TradesPanel(props: SessionDrawerProps) {
  const store = usePieceStore();
  const positions = useSim((s) => s.positions);
  const pending = useSim((s) => s.pendingOrders);
  const digits = useSim((s) => (s.simState && s.simState.digits > 0 ? s.simState.digits : 5));
  const bid = useSim((s) => s.simState?.bid ?? 0);
  const ask = useSim((s) => s.simState?.ask ?? 0);
  const pip = useSim((s) => s.pipSize);
  const autoSl = useSim((s) => s.autoSlPoints);
  const autoTp = useSim((s) => s.autoTpPoints);
  const partial = useSim((s) => s.partialPercent);
  const pnlMode = useSim((s) => s.pnlMode);
  const slTpMode = useSim((s) => s.slTpMode);
  const pointer = useSim((s) => s.activePointerTicket);
  const staged = useSim((s) => s.stagedRiskOrder);
  const st = () => store.getState();
  const pips = (d: number) => (pip > 0 ? d / pip : 0);
  const level = (value: number, entry: number, buy: boolean) => {
    if (!(value > 0)) return '--';
    if (slTpMode === 'PRICE') return value.toFixed(digits);
    return `${pips_text(pips(buy ? value - entry : entry - value))} pips`;
  };

  return (
    <div className="flex flex-col">
      <div className="flex flex-wrap items-center gap-3 px-2 py-1.5">
        <Field label="Auto SL" title="Automatic stop distance in points (0 leaves the position without a stop)" suffix="pts" value={autoSl} min={0} step={10} onChange={(v) => st().setAutoSlPoints(Number.isFinite(v) ? v : 0)} />
        <Field label="Auto TP" title="Automatic target distance in points (0 leaves the position without a target)" suffix="pts" value={autoTp} min={0} step={10} onChange={(v) => st().setAutoTpPoints(Number.isFinite(v) ? v : 0)} />
        <Field label="Partial close" title="Share of the position the partial-close button sells" suffix="%" value={partial} min={1} max={99} step={5} onChange={(v) => st().setPartialPercent(Number.isFinite(v) && v !== 0 ? v : 50)} />
        <span className="flex items-center gap-1 text-ws-meta text-zelk-text-secondary">
          P&amp;L
          <SegmentedControl size="hud" releaseFocus label="P&L" value={pnlMode} onChange={props.onPnlMode} options={[{ value: 'CASH', label: 'Cash' }, { value: 'PIPS', label: 'Pips' }]} />
        </span>
        <span className="flex items-center gap-1 text-ws-meta text-zelk-text-secondary">
          Levels
          <SegmentedControl size="hud" releaseFocus label="Levels" value={slTpMode} onChange={(m) => st().setSlTpMode(m)} options={[{ value: 'PRICE', label: 'Price' }, { value: 'PIPS', label: 'Pips' }]} />
        </span>
      </div>
      {(positions.length > 0 || pending.length > 0) && (
        <table className="w-full border-collapse text-ws-meta" data-testid="positions-table">
          <thead>
            <tr>
              <th className={th}>Ticket</th>
              <th className={th}>Side</th>
              <th className={th}>Entry</th>
              <th className={th}>Stop</th>
              <th className={th}>Target</th>
              <th className={th}>P&amp;L</th>
              <th className={cx(th, 'text-right')}>
                {positions.length > 0 && (
                  <span className="flex justify-end gap-1">
                    <button type="button" className={rowButton} title="Close every winning position" onClick={() => props.onBulkClose(1)}>
                      Close winners
                    </button>
                    <button type="button" className={rowButton} title="Close every losing position" onClick={() => props.onBulkClose(2)}>
                      Close losers
                    </button>
                  </span>
                )}
              </th>
            </tr>
          </thead>
          <tbody>
            {positions.map((p) => {
              const buy = p.pos_type === 0;
              const cash = pnlMode === 'CASH';
              const value = cash ? p.current_pnl : pips(buy ? bid - p.open_price : p.open_price - ask);
              const tone = sign_tone(value, cash ? 2 : 1);
              return (
                <tr key={p.ticket} data-position-row={p.ticket} className="border-t border-zelk-border-muted/50">
                  <td className={cx(td, 'tnum')}>#{p.ticket}</td>
                  <td className={td}>
                    <span className={buy ? 'text-zelk-buy-light' : 'text-zelk-sell-light'}>{buy ? 'BUY' : 'SELL'}</span> <span className="tnum">{p.volume.toFixed(2)}</span>
                  </td>
                  <td className={cx(td, 'tnum')}>{p.open_price.toFixed(digits)}</td>
                  <td className={cx(td, 'tnum')}>{level(p.sl, p.open_price, buy)}</td>
                  <td className={cx(td, 'tnum')}>{level(p.tp, p.open_price, buy)}</td>
                  <td className={cx(td, 'tnum', TONE_TEXT[tone])}>{cash ? signed_money(value) : `${pips_text(value)} pips`}</td>
                  <td className={cx(td, 'text-right', pointer === p.ticket && 'pointer-events-none opacity-40')}>
                    <span className="flex justify-end gap-1">
                      <button type="button" className={rowButton} title="Move the stop to break-even" onClick={() => props.onRowAction('BREAKEVEN', p.ticket)}>
                        Break-even
                      </button>
                      <button type="button" className={rowButton} title="Place pointer lines for the stop and target, then drag them on the chart" onClick={() => props.onArmBoth(p.ticket)}>
                        Modify
                      </button>
                      <button type="button" className={rowButton} title={`Close ${partial}% of this position`} disabled={p.volume <= 0.01} onClick={() => props.onPartialClose(p.ticket, partial)}>
                        Close {partial}%
                      </button>
                      <button type="button" className={rowButton} title="Close this position" onClick={() => props.onRowAction('CLOSE', p.ticket)}>
                        Close
                      </button>
                    </span>
                  </td>
                </tr>
              );
            })}
            {pending.length > 0 && (
              <tr>
                <td colSpan={7} className={cx(td, 'pt-2 text-zelk-text-muted')}>
                  Pending orders {pending.length}
                </td>
              </tr>
            )}
            {pending.map((o) => (
              <tr key={`p${o.ticket}`} data-pending-row={o.ticket} className="border-t border-zelk-border-muted/50">
                <td className={cx(td, 'tnum')}>#{o.ticket}</td>
                <td className={td}>
                  {o.order_type === 0 ? 'BUY' : 'SELL'} {String(o.kind).toUpperCase()} <span className="tnum">{Number(o.volume).toFixed(2)}</span>
                </td>
                <td className={cx(td, 'tnum')}>{Number(o.trigger_price).toFixed(digits)}</td>
                <td className={cx(td, 'tnum')}>{o.sl && o.sl > 0 ? o.sl.toFixed(digits) : '--'}</td>
                <td className={cx(td, 'tnum')}>{o.tp && o.tp > 0 ? o.tp.toFixed(digits) : '--'}</td>
                <td className={td} />
                <td className={cx(td, 'text-right')}>
                  <span className="flex justify-end gap-1">
                    <button type="button" className={rowButton} title="Place the pending order trigger on the chart" disabled={!!staged} onClick={() => props.onArmPending(o.ticket)}>
                      Modify
                    </button>
                    <button type="button" className={rowButton} title="Cancel this pending order" disabled={!!staged && staged.targetTicket === o.ticket} onClick={() => props.onCancelPending(o.ticket)}>
                      Cancel order
                    </button>
                  </span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// ---- history ----

function HistoryPanel() {
  const trades = useSim((s) => s.closedTrades);
  const total = useSim((s) => s.closedTradesTotal);
  const digits = useSim((s) => (s.simState && s.simState.digits > 0 ? s.simState.digits : 5));
  return (
    <div className="flex flex-col">
      <div className="flex gap-2 px-2 py-1.5 text-ws-meta text-zelk-text-secondary">
        <span>Closed trades {total}</span>
        {total > HISTORY_CAP && <span className="text-zelk-text-muted">latest {HISTORY_CAP} shown</span>}
      </div>
      <table className="w-full border-collapse text-ws-meta">
        <thead>
          <tr>
            {['Ticket', 'Side', 'Entry', 'Exit', 'Reason', 'Closed', 'P&L'].map((h) => (
              <th key={h} className={th}>
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {trades.map((t) => (
            <tr key={`${t.ticket}-${t.closeTimeMsc}`} className="border-t border-zelk-border-muted/50">
              <td className={cx(td, 'tnum')}>#{t.ticket}</td>
              <td className={td}>
                {t.side} <span className="tnum">{t.volume.toFixed(2)}</span>
              </td>
              <td className={cx(td, 'tnum')}>{t.openPrice.toFixed(digits)}</td>
              <td className={cx(td, 'tnum')}>{t.closePrice.toFixed(digits)}</td>
              <td className={td}>{history_reason_label(t.reason)}</td>
              <td className={cx(td, 'tnum')}>{history_close_time(t.closeTimeMsc)}</td>
              <td className={cx(td, 'tnum', t.netPnl === null ? '' : TONE_TEXT[sign_tone(t.netPnl, 2)])}>{t.netPnl === null ? '--' : signed_money(t.netPnl)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// ---- stats ----

function StatsPanel() {
  const drawer = useSim((s) => s.drawerState);
  const floating = useSim((s) => s.simState?.floating_pnl ?? 0);
  if (!drawer) {
    return <EmptyState icon="chart" title="No session statistics yet" description="Performance metrics appear once a session has closed deals." />;
  }
  const none = drawer.total_trades === 0;
  const tone = (v: number) => (v >= 0 ? 'success' : 'danger');
  const noTrades = 'No closed trades yet';
  return (
    <div className="grid grid-cols-3 gap-2 p-2">
      <StatTile dense label="Win rate" value={none ? '--' : `${drawer.win_rate.toFixed(1)}%`} hint={none ? noTrades : undefined} />
      <StatTile dense label="Profit factor" value={none ? '--' : Number.isFinite(drawer.profit_factor) ? drawer.profit_factor.toFixed(2) : '0.00'} hint={none ? noTrades : undefined} />
      <StatTile dense label="Max drawdown" value={none ? '--' : signed_money(drawer.max_dd_cash)} hint={none ? noTrades : undefined} />
      <StatTile dense label="Closed P&L" value={signed_money(drawer.net_profit)} hint="Realized" tone={tone(drawer.net_profit)} />
      <StatTile dense label="Floating P&L" value={signed_money(floating)} hint="Unrealized" tone={tone(floating)} />
      <StatTile dense label="Total net P&L" value={signed_money(drawer.net_profit + floating)} hint="Cumulative" tone={tone(drawer.net_profit + floating)} />
    </div>
  );
}

// ---- calendar ----

const pad2 = (n: number) => String(n).padStart(2, '0');
const longDate = new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' });

function CalendarPanel(
  props: SessionDrawerProps & { impact: ImpactFilter; currency: CurrencyFilter; onImpact: (f: ImpactFilter) => void; onCurrency: (c: CurrencyFilter) => void },
) {
  const env = useSessionEnv();
  const events = useSim((s) => s.calendarEvents);
  const symbol = useSim((s) => s.activeSymbol);
  const replay = useSim((s) => s.simState?.sim_time_msc ?? 0);
  const newsVisible = useSim((s) => s.isNewsVisible);
  const chartLocal = props.chartLocalMode ?? false;
  const disabledReason = !chartLocal ? (props.mt5PipeDisabledReason ?? null) : null;
  const shown = filter_calendar(events, { impact: props.impact, currency: props.currency, horizon: props.timeHorizon, symbol, replayMs: replay });

  const changeImpact = (f: ImpactFilter) => {
    props.onImpact(f);
    if (disabledReason === null && !chartLocal) {
      sendQuietly(env, SimCommand.TOGGLE_NEWS, { param1: newsVisible ? 1 : 0, param2: IMPACT_THRESHOLD[f] });
    }
  };

  const groups: { day: string; rows: ChartCalendarEvent[] }[] = [];
  for (const e of shown) {
    const day = longDate.format(new Date(Number(e.time_msc)));
    if (groups.length === 0 || groups[groups.length - 1].day !== day) groups.push({ day, rows: [] });
    groups[groups.length - 1].rows.push(e);
  }

  return (
    <div className="flex flex-col">
      <div className="flex flex-wrap items-center gap-3 px-2 py-1.5 text-ws-meta text-zelk-text-secondary">
        <span className={cx('flex items-center gap-1', disabledReason !== null && 'pointer-events-none opacity-50')}>
          Impact
          <SegmentedControl size="hud" releaseFocus label="Impact" value={props.impact} onChange={changeImpact} options={[{ value: 'ALL', label: 'All' }, { value: 'MED_HIGH', label: 'Medium+' }, { value: 'HIGH', label: 'High' }]} />
        </span>
        {disabledReason !== null && <span className="text-zelk-text-muted">{disabledReason}</span>}
        <span className="flex items-center gap-1">
          Currency
          <SegmentedControl size="hud" releaseFocus label="Currency" value={props.currency} onChange={props.onCurrency} options={[{ value: 'ALL', label: 'All' }, { value: 'RELEVANT', label: 'Relevant' }]} />
        </span>
        <span className="flex items-center gap-1">
          Show
          <SegmentedControl size="hud" releaseFocus label="Show" value={props.timeHorizon} onChange={props.onTimeHorizon} options={[{ value: 'TODAY', label: 'Today' }, { value: 'WEEK', label: 'This week' }]} />
        </span>
        <span className="tnum ml-auto">{shown.length} events</span>
      </div>
      {shown.length === 0 ? (
        <div className="p-4 text-center text-ws-label text-zelk-text-muted">No economic events match the active filters</div>
      ) : (
        <table className="w-full border-collapse text-ws-meta">
          <thead>
            <tr>
              {['Time', 'Cur', 'Impact', 'Event', 'When', 'Actual', 'Forecast', 'Previous'].map((h) => (
                <th key={h} className={th}>
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {groups.map((g) => (
              <CalendarGroup key={g.day} day={g.day} rows={g.rows} replay={replay} />
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function CalendarGroup({ day, rows, replay }: { day: string; rows: ChartCalendarEvent[]; replay: number }) {
  return (
    <>
      <tr>
        <td colSpan={8} className="bg-zelk-surface-pressed px-1.5 py-0.5 font-semibold text-zelk-text-secondary">
          {day}
        </td>
      </tr>
      {rows.map((e, i) => {
        const t = Number(e.time_msc);
        const d = new Date(t);
        const past = !(t > replay);
        const upcoming = e.released === false || (e.released === undefined && t > replay);
        const impact = Number(e.impact);
        return (
          <tr key={`${t}-${e.currency}-${i}`} className="border-t border-zelk-border-muted/50">
            <td className={cx(td, 'tnum')}>{`${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}`}</td>
            <td className={td}>{e.currency}</td>
            <td className={td}>
              <span className={cx('rounded px-1', impact >= 3 ? 'bg-zelk-sell/30 text-zelk-sell-light' : impact === 2 ? 'bg-amber-500/20 text-amber-300' : 'bg-zelk-surface text-zelk-text-secondary')}>
                {impact >= 3 ? 'High' : impact === 2 ? 'Med' : 'Low'}
              </span>
            </td>
            <td className={td}>{e.name}</td>
            <td className={cx(td, past ? 'text-zelk-text-muted' : 'text-zelk-text-primary')}>{relative_time(t, replay)}</td>
            <td className={cx(td, 'tnum', past ? 'text-zelk-text-strong' : 'text-zelk-text-secondary')}>{upcoming ? 'Upcoming' : (e.actual ?? '')}</td>
            <td className={cx(td, 'tnum')}>{e.forecast ?? ''}</td>
            <td className={cx(td, 'tnum')}>{e.previous ?? ''}</td>
          </tr>
        );
      })}
    </>
  );
}

// ---- config and save ----

function SwitchRow({ label, hint, checked, onChange, disabled, reason }: { label: string; hint: string; checked: boolean; onChange: () => void; disabled?: boolean; reason?: string | null }) {
  return (
    <div className="flex items-center justify-between gap-3 px-2 py-1">
      <div>
        <div className="text-ws-label text-zelk-text-primary">{label}</div>
        <div className="text-ws-meta text-zelk-text-muted">{disabled && reason ? reason : hint}</div>
      </div>
      <ToggleSwitch label={label} checked={checked} disabled={disabled} onChange={onChange} />
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="py-1">
      <h3 className="px-2 py-1 text-ws-meta font-semibold uppercase tracking-wide text-zelk-text-muted">{title}</h3>
      {children}
    </section>
  );
}

function ConfigPanel(props: SessionDrawerProps) {
  const store = usePieceStore();
  const news = useSim((s) => s.isNewsVisible);
  const deals = useSim((s) => s.isDealHistoryVisible);
  const autoPause = useSim((s) => s.isAutoPauseOnStep);
  const autoSave = useSim((s) => s.isAutoSaveEnabled);
  const chartLocal = props.chartLocalMode ?? false;
  const reason = !chartLocal ? (props.mt5PipeDisabledReason ?? null) : null;
  return (
    <div className="grid grid-cols-2 gap-2">
      <Section title="Chart">
        <SwitchRow label="Chart news markers" hint="Show news markers on the chart" checked={news} onChange={props.onNewsToggle} disabled={reason !== null} reason={reason} />
        <SwitchRow label="Chart deal history" hint="Show past deals on the chart" checked={deals} onChange={props.onDealHistoryToggle} disabled={reason !== null} reason={reason} />
        {chartLocal && <SwitchRow label="Chart grid" hint="Show the background grid on the chart" checked={props.gridVisible ?? true} onChange={() => props.onToggleGrid?.()} />}
      </Section>
      <Section title="Replay">
        <SwitchRow label="Auto-pause on step" hint="Pause after each replay step" checked={autoPause} onChange={props.onAutoPauseToggle} />
        <SwitchRow label="Auto-save checkpoints" hint="Save a checkpoint when pausing or ending the session" checked={autoSave} onChange={() => store.getState().setAutoSaveEnabled(!store.getState().isAutoSaveEnabled)} />
      </Section>
    </div>
  );
}

export const AUTO_CHECKPOINT_NAME = 'auto_checkpoint';

function SavePanel(props: SessionDrawerProps) {
  const standby = useSim((s) => s.simState === null);
  const reason = props.mt5PipeDisabledReason ?? null;
  return (
    <div className="grid grid-cols-2 gap-2">
      <Section title="Checkpoint">
        <div className="flex items-center gap-2 px-2">
          <input
            type="text"
            aria-label="Checkpoint name"
            placeholder="Checkpoint name"
            value={props.checkpointName}
            onChange={(e) => props.onCheckpointNameChange(e.currentTarget.value)}
            className="h-7 flex-1 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-label text-zelk-text-strong outline-none focus:border-zelk-focus"
          />
          <Button size="sm" variant="primary" title="Save a checkpoint of the current session state" disabled={standby} onClick={props.onSaveCheckpoint}>
            Save checkpoint
          </Button>
        </div>
        <p className="px-2 py-1 text-ws-meta text-zelk-text-muted">
          Leave the name blank to save as <span className="text-zelk-accent">{AUTO_CHECKPOINT_NAME}</span>.
        </p>
      </Section>
      <Section title="Session">
        <div className="px-2">
          <div className="text-ws-label font-semibold text-zelk-text-primary">End session</div>
          <p className="py-1 text-ws-meta text-zelk-text-muted">Ends the simulation, closes the chart window and returns to Standby.</p>
          <Button size="sm" variant="danger" title={reason ?? 'End the simulation session'} disabled={reason !== null} onClick={props.onEndSession}>
            End session
          </Button>
          {reason !== null && <p className="pt-1 text-ws-meta text-zelk-text-muted">{reason}</p>}
        </div>
      </Section>
    </div>
  );
}

// ---- challenge ----

const LEVEL_FILL: Record<string, string> = { safe: 'bg-zelk-success', caution: 'bg-amber-400', danger: 'bg-zelk-sell' };
const ratioWidth = (r: unknown) => `${(Math.min(1, Math.max(0, typeof r === 'number' && Number.isFinite(r) ? r : 0)) * 100).toFixed(1)}%`;
const CHALLENGE_STATUS: Record<string, string> = { active: 'Active', passed: 'Passed', failed: 'Failed' };

function ChallengePanel({ challenge: c }: { challenge: ChallengeState }) {
  const fill = LEVEL_FILL[String(c.level)] ?? LEVEL_FILL.safe;
  const status = c.practice ? 'Practice (unscored)' : (CHALLENGE_STATUS[c.status] ?? c.status);
  const bar = (label: string, ratio: unknown, value: string, color: string) => (
    <div className="flex flex-col gap-0.5">
      <div className="flex justify-between text-ws-meta text-zelk-text-secondary">
        <span>{label}</span>
        <span className="tnum text-zelk-text-primary">{value}</span>
      </div>
      <div className="h-1.5 overflow-hidden rounded-full bg-zelk-surface-pressed">
        <div className={cx('h-full', color)} style={{ width: ratioWidth(ratio) }} />
      </div>
    </div>
  );
  const neg = (v: unknown) => (typeof v === 'number' ? -v : v);
  return (
    <div className="grid grid-cols-2 gap-3 p-2" data-testid="challenge-panel">
      <div className="flex flex-col gap-2">
        <div className="text-ws-label font-semibold text-zelk-text-strong">{c.rule_set_name}</div>
        <div className="text-ws-meta text-zelk-text-primary">{`${status} - Day ${String(c.day_number ?? '')}`}</div>
        <div className="text-ws-meta text-zelk-text-muted">{c.provenance}</div>
        {bar('Daily loss', c.daily_used_ratio, `${format_money(c.daily_room, 'en-US')} room`, fill)}
        {bar('Total loss', c.total_used_ratio, `${format_money(c.total_room, 'en-US')} room`, fill)}
        {bar('Profit target', c.profit_progress_ratio, format_percent_signed(c.profit_pct), 'bg-zelk-accent')}
      </div>
      <div className="grid grid-cols-1 gap-1.5">
        <StatTile dense label="Trading days" value={`${String(c.trading_days)} of ${String(c.limits?.min_trading_days)}`} />
        <StatTile dense label="Closest daily" value={format_percent_signed(neg(c.closest_daily_loss_pct))} />
        <StatTile dense label="Closest total" value={format_percent_signed(neg(c.closest_total_loss_pct))} />
      </div>
    </div>
  );
}
