// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createCommands } from '../../shared/commands';
import type { Channel } from '../../shared/host';
import { RecordingBridge } from '../../shared/testing/recordingBridge';
import { type WorkstationShell, WorkstationShellContext } from '../shellContext';
import type { CatalogRow } from './catalog';
import { DataCenter } from './DataCenter';
import type { Timers } from './timers';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const MB = 1_048_576;

function testShell(over: Partial<WorkstationShell> = {}) {
  const toasts: [string, string | undefined][] = [];
  const scans: number[] = [];
  const shell = {
    screen: 'download',
    navigate: () => {},
    toast: (msg: string, type?: string) => toasts.push([msg, type]),
    confirm: async () => true,
    workspaceDir: '/ws',
    defaultWorkspaceDir: '/ws',
    setWorkspaceDir: () => {},
    simState: null,
    domainState: null,
    activeSession: null,
    ipcConnected: false,
    replayActive: false,
    chartReplay: false,
    isPreparingSession: false,
    stagedCheckpoint: null,
    stageCheckpoint: () => {},
    checkpointReload: 0,
    reloadCheckpoints: () => {},
    browseWorkspace: async () => {},
    resetWorkspace: async () => {},
    scanWorkspace: async () => {
      scans.push(1);
    },
    isCustomFolder: false,
    headerAside: null,
    ...over,
  } as unknown as WorkstationShell;
  return { shell, toasts, scans };
}

const row = (symbol: string, over: Partial<CatalogRow> = {}): CatalogRow => ({
  symbol,
  bytes: 10 * MB,
  first_day: null,
  last_day: '2025-06-30',
  state: 'not_installed',
  installed_bytes: null,
  category: 'forex',
  partial: null,
  ...over,
});

const flush = () => act(async () => {});

async function mount(bridge: RecordingBridge, timers: Timers = fakeless()) {
  const { shell, toasts, scans } = testShell();
  render(
    <WorkstationShellContext.Provider value={shell}>
      <DataCenter commands={createCommands(bridge)} timers={timers} currentYear={() => 2025} />
    </WorkstationShellContext.Provider>,
  );
  await flush();
  return { toasts, scans };
}

// Timers that never fire (tests that do not need them).
function fakeless(): Timers {
  return { setTimeout: () => 0, clearTimeout: () => {}, setInterval: () => 0, clearInterval: () => {} };
}

const bodyRow = (symbol: string) => {
  const body = screen.getByTestId('archive-catalog-table-body');
  return body.querySelector(`tr[data-symbol="${symbol}"]`) as HTMLElement;
};
const buttonsOf = (symbol: string) => within(bodyRow(symbol)).queryAllByRole('button').map((b) => b.textContent);

function catalogBridge(rows: CatalogRow[]) {
  return new RecordingBridge()
    .answer('archive_connection_status', { configured: true, host: 'h', source: 'environment' })
    .answer('archive_list_catalog', { generated_at: 'x', rows })
    .answer('get_calendar_summary', { fail: 'no calendar' });
}

// Component tests render whole panels; a loaded machine needs more than the default time.
describe('Data Center', { timeout: 30_000 }, () => {
  it('runs a job from its channel to done, then reloads the catalogue', async () => {
    const bridge = catalogBridge([row('EURUSD')]).hold('archive_start_job');
    const channels: Channel<unknown>[] = [];
    const make = bridge.channel.bind(bridge);
    bridge.channel = <T,>(onMessage: (message: T) => void) => {
      const made = make(onMessage);
      channels.push(made as Channel<unknown>);
      return made;
    };
    const { scans } = await mount(bridge);
    fireEvent.click(within(bodyRow('EURUSD')).getByRole('button', { name: 'Download' }));
    await flush();
    const [call] = bridge.deferred;
    expect(call.call.args).toMatchObject({ symbol: 'EURUSD', dir: '/ws', startYear: null });
    const [channel] = channels;
    expect(call.call.args.onEvent).toBe(channel.toJSON());
    expect(buttonsOf('EURUSD')).toEqual(['Stop']);
    act(() => channel.onmessage({ phase: 'started', symbol: 'EURUSD', mode: 'install' }));
    act(() => channel.onmessage({ phase: 'downloading', symbol: 'EURUSD', downloaded: 5 * MB, total: 10 * MB, bytes_per_second: null }));
    expect(screen.getByTestId('archive-progress-EURUSD').textContent).toBe('Downloading 5 MB of 10 MB');
    const listsBefore = bridge.argsOf('archive_list_catalog').length;
    act(() => channel.onmessage({ phase: 'done', symbol: 'EURUSD', mode: 'install', fetched_bytes: 10, last_day: '2025-06-30' }));
    await act(async () => call.resolve('done'));
    expect(screen.getByTestId('archive-progress-EURUSD').textContent).toBe('Installed. Data through 2025-06-30');
    expect(bridge.argsOf('archive_list_catalog').length).toBe(listsBefore + 1);
    expect(scans.length).toBe(1);
  });

  it('shows the refusal kind of a job call without events, and Retry repeats it', async () => {
    const bridge = catalogBridge([row('EURUSD')]).answer('archive_start_job', { fail: 'busy' });
    await mount(bridge);
    fireEvent.click(within(bodyRow('EURUSD')).getByRole('button', { name: 'Download' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Another archive download is already running.');
    expect(buttonsOf('EURUSD')).toEqual(['Retry', 'Download']);
    fireEvent.click(within(bodyRow('EURUSD')).getByRole('button', { name: 'Retry' }));
    await flush();
    expect(bridge.argsOf('archive_start_job').length).toBe(2);
  });

  it('arms Discard per symbol: EURUSD, then GBPUSD twice discards only GBPUSD', async () => {
    const partial = { downloaded: 1, total: 2, can_save: false };
    const bridge = catalogBridge([row('EURUSD', { partial }), row('GBPUSD', { partial })]);
    await mount(bridge);
    const discard = (symbol: string) => fireEvent.click(within(bodyRow(symbol)).getByRole('button', { name: /discard/i }));
    discard('EURUSD');
    expect(buttonsOf('EURUSD')).toContain('Confirm discard');
    discard('GBPUSD');
    expect(buttonsOf('EURUSD')).not.toContain('Confirm discard');
    expect(buttonsOf('GBPUSD')).toContain('Confirm discard');
    discard('GBPUSD');
    await flush();
    expect(bridge.argsOf('archive_discard_staging')).toEqual([{ dir: '/ws', symbol: 'GBPUSD' }]);
  });

  it('prefetches year sizes 150 ms after the pointer rests on Download, not when it leaves earlier', async () => {
    vi.useFakeTimers();
    const timers: Timers = {
      setTimeout: (f, ms) => setTimeout(f, ms),
      clearTimeout: (h) => clearTimeout(h as number),
      setInterval: () => 0,
      clearInterval: () => {},
    };
    const bridge = catalogBridge([row('EURUSD', { first_day: '2012-01-02' }), row('GBPUSD', { first_day: '2012-01-02' })]).answer(
      'archive_head_year_sizes',
      { symbol: 'EURUSD', years: [{ year: 2024, first_day: '2024-01-02', bytes: MB }] },
    );
    await mount(bridge, timers);
    const eur = within(bodyRow('EURUSD')).getByRole('button', { name: 'Download' });
    fireEvent.pointerEnter(eur);
    act(() => vi.advanceTimersByTime(149));
    fireEvent.pointerLeave(eur);
    act(() => vi.advanceTimersByTime(500));
    expect(bridge.argsOf('archive_head_year_sizes')).toEqual([]);
    fireEvent.pointerEnter(eur);
    act(() => vi.advanceTimersByTime(150));
    expect(bridge.argsOf('archive_head_year_sizes')).toEqual([{ symbol: 'EURUSD' }]);
    // Cached: the dialog does not ask again.
    fireEvent.click(eur);
    await flush();
    expect(bridge.argsOf('archive_head_year_sizes').length).toBe(1);
    expect(screen.getByTestId('zelk-dl-plan').textContent).toContain('2024 · 1 MB · about 1 min (estimate)');
  });

  it('words the calendar update outcomes and classifies failures by kind', async () => {
    const bridge = catalogBridge([])
      .answer('calendar_sync_from_server', { fail: 'rate_limited|the server answered 429' }, { status: 'updated' })
      .answer('get_sim_state', { session_id: 0 });
    const { toasts } = await mount(bridge);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Update calendar' }));
    await flush();
    expect(screen.getByTestId('dl-calendar-error').textContent).toBe('Too many download requests. Wait a moment and try again.');
    expect(error).toHaveBeenCalledWith('[DataCenter] calendar sync failed:', 'rate_limited|the server answered 429');
    fireEvent.click(screen.getByRole('button', { name: 'Update calendar' }));
    await flush();
    expect(screen.getByTestId('dl-calendar-status').textContent).toBe('Calendar updated.');
    expect(toasts.at(-1)).toEqual(['Calendar updated.', 'success']);
    error.mockRestore();
  });

  it('pauses the calendar update while a session runs', async () => {
    const bridge = catalogBridge([]).answer('get_sim_state', { session_id: 4 });
    await mount(bridge);
    const button = screen.getByRole('button', { name: 'Update calendar' });
    expect(button).toHaveProperty('disabled', true);
    expect(button.getAttribute('title')).toBe('A replay session is running — calendar updates are paused until it ends.');
  });

  it('polls the session every 2,000 ms, skipping ticks while a query is out', async () => {
    vi.useFakeTimers();
    const timers: Timers = {
      setTimeout: () => 0,
      clearTimeout: () => {},
      setInterval: (f, ms) => setInterval(f, ms),
      clearInterval: (h) => clearInterval(h as number),
    };
    const bridge = catalogBridge([]).hold('get_sim_state');
    await mount(bridge, timers);
    expect(bridge.argsOf('get_sim_state').length).toBe(1);
    act(() => vi.advanceTimersByTime(6000));
    expect(bridge.argsOf('get_sim_state').length).toBe(1);
    await act(async () => bridge.deferred.find((d) => d.call.cmd === 'get_sim_state')!.resolve({ session_id: 3 }));
    expect(screen.getByRole('button', { name: 'Update calendar' })).toHaveProperty('disabled', true);
    act(() => vi.advanceTimersByTime(1999));
    expect(bridge.argsOf('get_sim_state').length).toBe(1);
    act(() => vi.advanceTimersByTime(1));
    expect(bridge.argsOf('get_sim_state').length).toBe(2);
  });

  it('shows only the title until the connection is configured', async () => {
    const bridge = new RecordingBridge().answer('archive_connection_status', {
      configured: false,
      host: null,
      source: 'none',
      problem: 'No archive server is configured.',
    });
    await mount(bridge);
    expect(screen.getByText('Velmora archives')).toBeTruthy();
    expect(screen.getByTestId('archive-connection-problem').textContent).toBe('No archive server is configured.');
    expect(screen.queryByTestId('archive-catalog-table-body')).toBeNull();
    expect(bridge.argsOf('archive_list_catalog')).toEqual([]);
  });
});
