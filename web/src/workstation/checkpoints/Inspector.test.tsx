// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { checkpointCommands } from '../../shared/commands';
import { RecordingBridge } from '../../shared/testing/recordingBridge';
import { Inspector, type InspectorTab, enabledReportItems, nextReportItem } from './Inspector';
import { LruCache, dropFile, ledgerCache, riskCache } from './inspector';
import type { Checkpoint } from './model';

afterEach(cleanup);
beforeEach(() => {
  ledgerCache.dropWhere(() => true);
  riskCache.dropWhere(() => true);
});

const flush = () => act(async () => {});

const checkpoint = (over: Partial<Checkpoint> = {}): Checkpoint => ({
  file_path: '/ws/checkpoints/run.json',
  file_name: 'run.json',
  session_name: 'run',
  symbol: 'EURUSD',
  is_valid: true,
  deals_count: 1200,
  saved_wall_msc: 1_700_000_000_000,
  saved_time_msc: 1_700_000_000_000,
  balance: 10_500,
  initial_balance: 10_000,
  net_profit: 500,
  equity_curve: [{ equity: 10_000 }, { equity: 10_500 }],
  performance_stats: { total_trades: 1200, winning_trades: 700, losing_trades: 500, profit_factor: 1250, win_rate_percent: 58.3 },
  ...over,
});

// Pages of a ledger of `total` trades, answered from the offset and limit asked.
const pages = (total: number) => (args: Record<string, unknown>) => {
  const offset = Number(args.offset);
  const count = Math.max(0, Math.min(Number(args.limit), total - offset));
  return {
    symbol: 'EURUSD',
    price_digits: 5,
    total,
    trades: Array.from({ length: count }, (_, i) => ({ ticket: offset + i, side: 'buy', volume: 0.1, net_pnl: (offset + i) % 2 ? 1 : -1, close_reason: 'TP' })),
  };
};

function Harness({ bridge, c, onReload = () => {} }: { bridge: RecordingBridge; c: Checkpoint; onReload?: () => void }) {
  const [tab, setTab] = useState<InspectorTab>('trades');
  return (
    <Inspector
      checkpoint={c}
      staged={false}
      tab={tab}
      onTab={setTab}
      commands={checkpointCommands(bridge, null)}
      toast={() => {}}
      onStage={() => {}}
      onOpenLaunchpad={() => {}}
      onDelete={() => {}}
      onReloadList={onReload}
    />
  );
}

const rowsShown = () => screen.getByTestId('cp-trades-table').querySelectorAll('tbody tr').length;

// Pages of 500 rows render slowly in the test document on a loaded machine.
describe('Trades tab', { timeout: 60_000 }, () => {
  it('pages 1,200 trades: 500 with 700 remaining, 1,000 with 200, then all without the button', async () => {
    const bridge = new RecordingBridge().answer('get_checkpoint_trades', pages(1200));
    render(<Harness bridge={bridge} c={checkpoint()} />);
    await flush();
    expect(rowsShown()).toBe(500);
    fireEvent.click(screen.getByRole('button', { name: 'Show more (700 remaining)' }));
    await flush();
    expect(rowsShown()).toBe(1000);
    fireEvent.click(screen.getByRole('button', { name: 'Show more (200 remaining)' }));
    await flush();
    expect(rowsShown()).toBe(1200);
    expect(screen.queryByRole('button', { name: /Show more/ })).toBeNull();
    expect(bridge.argsOf('get_checkpoint_trades').map((a) => [a.offset, a.limit, a.expectedStamp])).toEqual([
      [0, 500, 1_700_000_000_000],
      [500, 500, 1_700_000_000_000],
      [1000, 500, 1_700_000_000_000],
    ]);
    // The wins filter keeps only positive trades.
    fireEvent.click(screen.getByRole('radio', { name: /Wins/ }));
    expect(rowsShown()).toBe(600);
  });

  it('a checkpoint rewritten while read shows the notice, drops its cached pages and offers Reload list', async () => {
    const reload = vi.fn();
    const bridge = new RecordingBridge().answer('get_checkpoint_trades', pages(1200), { fail: 'checkpoint-changed' });
    render(<Harness bridge={bridge} c={checkpoint()} onReload={reload} />);
    await flush();
    expect(ledgerCache.keys()).toEqual(['/ws/checkpoints/run.json|1700000000000']);
    fireEvent.click(screen.getByRole('button', { name: 'Show more (700 remaining)' }));
    await flush();
    expect(screen.getByTestId('cp-trades-changed').textContent).toContain('This checkpoint changed while you were reading it.');
    expect(ledgerCache.keys()).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Reload list' }));
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('reads the first ledger again after 9 different checkpoints were inspected', async () => {
    const bridge = new RecordingBridge().answer('get_checkpoint_trades', pages(3));
    const cps = Array.from({ length: 10 }, (_, i) => checkpoint({ file_path: `/ws/checkpoints/c${i}.json`, deals_count: 3 }));
    const view = render(<Harness bridge={bridge} c={cps[0]} />);
    await flush();
    for (const c of cps.slice(1, 9)) {
      view.rerender(<Harness bridge={bridge} c={c} />);
      await flush();
    }
    expect(bridge.argsOf('get_checkpoint_trades').length).toBe(9);
    view.rerender(<Harness bridge={bridge} c={cps[8]} />);
    await flush();
    expect(bridge.argsOf('get_checkpoint_trades').length).toBe(9);
    view.rerender(<Harness bridge={bridge} c={cps[0]} />);
    await flush();
    expect(bridge.argsOf('get_checkpoint_trades').length).toBe(10);
    expect(bridge.argsOf('get_checkpoint_trades').at(-1)?.filePath).toBe('/ws/checkpoints/c0.json');
  });

  it('shows a cached ledger at once when the selection leaves a checkpoint still being read', async () => {
    const bridge = new RecordingBridge().answer('get_checkpoint_trades', pages(3));
    const first = checkpoint({ file_path: '/ws/checkpoints/first.json', deals_count: 3 });
    const view = render(<Harness bridge={bridge} c={first} />);
    await flush();
    bridge.hold('get_checkpoint_trades');
    view.rerender(<Harness bridge={bridge} c={checkpoint({ file_path: '/ws/checkpoints/slow.json' })} />);
    await flush();
    expect(screen.getByText('Reading trades...')).toBeTruthy();
    view.rerender(<Harness bridge={bridge} c={first} />);
    await flush();
    expect(rowsShown()).toBe(3);
  });

  it('shows another failure with Retry', async () => {
    const bridge = new RecordingBridge().answer('get_checkpoint_trades', { fail: 'Checkpoint file could not be read' }, pages(2));
    render(<Harness bridge={bridge} c={checkpoint({ deals_count: 2 })} />);
    await flush();
    expect(screen.getByText('Checkpoint file could not be read')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await flush();
    expect(rowsShown()).toBe(2);
  });
});

describe('Overview and risk', () => {
  it('shows ∞ for a profit factor of 1,250 and "-" without trades', async () => {
    const bridge = new RecordingBridge();
    const view = render(<Harness bridge={bridge} c={checkpoint()} />);
    fireEvent.click(screen.getByRole('tab', { name: /Overview/ }));
    expect(screen.getByText('∞')).toBeTruthy();
    view.rerender(<Harness bridge={bridge} c={checkpoint({ performance_stats: { total_trades: 0 }, deals_count: 0, equity_curve: [] })} />);
    expect(screen.getAllByText('-').length).toBeGreaterThanOrEqual(3);
    expect(screen.getByText('No closed deals yet')).toBeTruthy();
  });

  it('shows the insufficient-deals bar', async () => {
    const bridge = new RecordingBridge().answer('get_checkpoint_risk', {
      closed_deals: 12,
      confidence: 'insufficient',
      min_deals: 30,
      recommended_deals: 100,
      monte_carlo: null,
    });
    render(<Harness bridge={bridge} c={checkpoint()} />);
    fireEvent.click(screen.getByRole('tab', { name: /Risk/ }));
    await flush();
    expect(screen.getByText('Needs 30 closed deals. This checkpoint has 12.')).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('40');
  });
});

describe('report menu', () => {
  it('skips the disabled CSV item with the arrow keys and wraps around', () => {
    const none = enabledReportItems(0);
    expect(none).toEqual(['open', 'save']);
    expect(nextReportItem(none, 'save', 'ArrowDown')).toBe('open');
    expect(nextReportItem(none, 'open', 'ArrowUp')).toBe('save');
    expect(nextReportItem(enabledReportItems(3), 'save', 'ArrowDown')).toBe('csv');
    expect(nextReportItem(none, 'open', 'End')).toBe('save');
    expect(nextReportItem(none, 'open', 'x')).toBeNull();
  });

  it('opens a report and toasts a failure with the console line', async () => {
    const toasts: string[] = [];
    const bridge = new RecordingBridge().answer('open_checkpoint_report', '/ws/reports/run.html', { fail: 'no browser' });
    render(
      <Inspector
        checkpoint={checkpoint({ deals_count: 0 })}
        staged={false}
        tab="overview"
        onTab={() => {}}
        commands={checkpointCommands(bridge, null)}
        toast={(m) => toasts.push(m)}
        onStage={() => {}}
        onOpenLaunchpad={() => {}}
        onDelete={() => {}}
        onReloadList={() => {}}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Report' }));
    expect((screen.getByRole('menuitem', { name: /Export trades as CSV/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(document.activeElement?.getAttribute('data-item')).toBe('open');
    fireEvent.click(screen.getByRole('menuitem', { name: /Open full report/ }));
    await flush();
    expect(toasts).toEqual(['Report opened']);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Report' }));
    fireEvent.click(screen.getByRole('menuitem', { name: /Open full report/ }));
    await flush();
    expect(toasts.at(-1)).toBe('Could not generate the report.');
    expect(error).toHaveBeenCalledWith('[ReportMenu] report command failed:', 'no browser');
    error.mockRestore();
  });
});

describe('caches', () => {
  it('keeps 8 entries, a write moving its key to the newest place', () => {
    const cache = new LruCache<number>(8);
    for (let i = 0; i < 8; i++) cache.set(`k${i}`, i);
    cache.set('k0', 0);
    cache.set('k8', 8);
    expect(cache.keys()).toEqual(['k2', 'k3', 'k4', 'k5', 'k6', 'k7', 'k0', 'k8']);
  });

  it('drops every cached view of a changed file', () => {
    riskCache.set('/a|1', { closed_deals: 0, confidence: 'insufficient', min_deals: 30 });
    riskCache.set('/ab|1', { closed_deals: 0, confidence: 'insufficient', min_deals: 30 });
    dropFile('/a');
    expect(riskCache.keys()).toEqual(['/ab|1']);
  });
});
