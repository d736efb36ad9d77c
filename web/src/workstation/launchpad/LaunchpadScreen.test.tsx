// @vitest-environment jsdom
// The Launchpad inside the Workstation page, over a recording bridge and a controlled clock.
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type WorkstationShell, useWorkstationShell } from '../shellContext';
import { advance, setup } from '../testing/appHarness';

vi.mock('../../shared/connection', () => ({ useConnection: () => ({ label: 'main', state: 'connected' }) }));

const RULE_SETS = [
  {
    info: {
      id: 'two-step-100k',
      firm_label: 'Velmora Prop',
      name: 'Two-step 100K',
      verification: 'Checked against the published rules',
      daily_rule_label: '5% daily loss',
      total_rule_label: '10% total loss',
      day_reset_label: '',
      initial_balance: 100000,
      leverage: 30,
    },
  },
];

const toastTexts = () => screen.queryAllByTestId('toast').map((t) => t.firstChild?.textContent);
const value = (id: string) => (document.getElementById(id) as HTMLInputElement).value;

// Whole-page renders are slow on a busy machine; the clock, not the wall, times these tests.
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2025, 0, 6, 9) });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function chooseEurusd() {
  await advance(0);
  fireEvent.click(screen.getByTestId('lp-archive-row-EURUSD'));
  await advance(0);
}

describe('Launchpad', () => {
  it('sets the window from the chosen archive and caps the duration buttons at its end', async () => {
    const { bridge } = setup({}, (b) => b.answer('get_archive_populated_days', ['2024-01-08']));
    await chooseEurusd();
    expect(value('lp-start-date')).toBe('2024-01-08');
    expect(value('lp-end-date')).toBe('2024-03-31');
    expect(bridge.argsOf('get_archive_populated_days')).toEqual([{ filePath: '/home/t/.local/share/MetaQuotes/Terminal/Common/Files/sim_ticks_EURUSD.zelk' }]);
    // Lookback 30 with 7 days of history before the start: 7 days of context.
    expect(screen.getByTestId('lp-context-from').textContent).toBe('Context from 1 Jan 2024');
    expect(screen.getByTestId('lp-summary').textContent).toContain('7D lookback');
    fireEvent.change(screen.getByLabelText('Start date'), { target: { value: '20240315' } });
    fireEvent.click(screen.getByRole('button', { name: '+1M' }));
    expect(value('lp-end-date')).toBe('2024-03-31');
    fireEvent.click(screen.getByRole('button', { name: '+1W' }));
    expect(value('lp-end-date')).toBe('2024-03-22');
    expect(screen.getByTestId('lp-archive-chip').textContent).toBe('Archive ready');
  });

  it('keeps MT5 waiting for the link while chart mode is offered, and clamps a balance of 0 to the minimum', async () => {
    setup();
    await chooseEurusd();
    expect(screen.getByTestId('lp-launch-btn').textContent).toBe('Waiting for MT5...');
    expect((screen.getByTestId('lp-launch-btn') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('lp-launch-chart-btn') as HTMLButtonElement).disabled).toBe(false);
    const balance = screen.getByLabelText('Starting balance');
    fireEvent.focus(balance);
    fireEvent.change(balance, { target: { value: '0' } });
    fireEvent.keyDown(balance, { key: 'Enter' });
    // The field clamps to its minimum, so the form stays launchable.
    expect(value('lp-balance')).toBe('1.00');
    expect((screen.getByTestId('lp-launch-chart-btn') as HTMLButtonElement).disabled).toBe(false);
  });

  it('selecting a challenge takes its account and None gives the old one back', async () => {
    const { bridge } = setup({}, (b) => b.answer('list_challenge_rule_sets', RULE_SETS).answer('preflight_challenge', { ok: false, issues: [{ code: 'X', message: 'Rules start later.' }] }));
    await chooseEurusd();
    const leverage = screen.getByLabelText('Leverage');
    fireEvent.focus(leverage);
    fireEvent.change(leverage, { target: { value: '500' } });
    fireEvent.blur(leverage);
    fireEvent.click(screen.getByRole('radio', { name: /Two-step 100K/ }));
    expect(value('lp-balance')).toBe('100,000.00');
    expect(value('lp-leverage')).toBe('30');
    expect(screen.getByTestId('lp-launch-btn').textContent).toBe('Waiting for MT5...');
    expect(screen.queryByRole('button', { name: 'Set 10,000' })).toBeNull();
    // The preflight waits 400 ms after the last change, then blocks the launch.
    await advance(399);
    expect(bridge.argsOf('preflight_challenge')).toEqual([]);
    await advance(1);
    expect(bridge.argsOf('preflight_challenge')).toEqual([
      { challengeId: 'two-step-100k', startMsc: Date.UTC(2024, 0, 8), endMsc: Date.UTC(2024, 2, 31, 23, 59, 59, 999) },
    ]);
    expect(screen.getByTestId('lp-readiness').textContent).toContain('Rules start later.');
    expect((screen.getByTestId('lp-launch-chart-btn') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('radio', { name: /None \(free practice\)/ }));
    expect(value('lp-balance')).toBe('10,000.00');
    expect(value('lp-leverage')).toBe('500');
    expect((screen.getByTestId('lp-launch-chart-btn') as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows a plain launch failure as it is and a long one as the general sentence', async () => {
    const long = 'x'.repeat(121);
    const { bridge, log } = setup({}, (b) =>
      b.answer('emit_chart_launch_request', { fail: 'No archive for EURUSD in the workspace folder.' }, { fail: long }),
    );
    await chooseEurusd();
    fireEvent.click(screen.getByTestId('lp-launch-chart-btn'));
    await advance(0);
    expect(toastTexts()).toEqual(['No archive for EURUSD in the workspace folder.']);
    expect(log.error).toHaveBeenCalledWith('[ChartLaunch] launch failed:', 'No archive for EURUSD in the workspace folder.');
    expect(screen.queryByTestId('lp-progress')).toBeNull();
    fireEvent.click(screen.getByTestId('lp-launch-chart-btn'));
    await advance(0);
    expect(toastTexts()).toContain('Session launch failed. Please try again.');
    expect(bridge.argsOf('emit_chart_launch_request')).toHaveLength(2);
  });

  it('ends an MT5 session after confirmation and stops the terminal when the engine is gone', async () => {
    const { bridge } = setup({}, (b) =>
      b
        .answer('get_sim_state', { session_id: 9, hour: 1, minute: 2, second: 3, balance: 1, equity: 1, floating_pnl: -2.5, open_positions: 0 })
        .answer('dispatch_engine_action', { outcome: 'ok' })
        .answer('get_active_session_info', { active: false, mode: 'mt5', session_id: 0, symbol: null }),
    );
    await advance(300);
    expect(screen.getByTestId('lp-mode-active')).toBeTruthy();
    expect(screen.getByText('-$2.50')).toBeTruthy();
    fireEvent.click(screen.getByTestId('lp-end-session-btn'));
    await advance(0);
    expect(screen.getByRole('dialog', { name: 'End session?' })).toBeTruthy();
    // A dangerous confirmation puts the focus on Cancel.
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.click(screen.getByTestId('confirm-modal-ok-btn'));
    await advance(0);
    const [intent] = bridge.argsOf('dispatch_engine_action');
    expect(intent.intent).toMatchObject({ action: 'ConcludeSession', origin: 'Helmdeck', observed_revision: 0, target_session_id: 0 });
    expect(bridge.argsOf('send_sim_command')).toEqual([{ cmd: 4, param1: null, param2: null, ticket: null, autoSlPoints: null, autoTpPoints: null }]);
    expect(toastTexts()).toContain('Ending session...');
  });

  it('stages a checkpoint, fills the form from it and clears it on Cancel resume', async () => {
    let shell: WorkstationShell | null = null;
    function Probe() {
      shell = useWorkstationShell();
      return null;
    }
    setup({}, () => {}, () => 0, <Probe />);
    await advance(0);
    act(() => shell!.navigate('settings'));
    act(() => shell!.stageCheckpoint({ file_path: '/c/bad.json', is_valid: false }));
    expect(shell!.stagedCheckpoint).toBeNull();
    act(() =>
      shell!.stageCheckpoint({
        file_path: '/c/a.json',
        is_valid: true,
        session_name: 'Morning run',
        symbol: 'EURUSD',
        initial_balance: 25000,
        leverage: 50,
        sim_start_str: '2024.01.10 00:00',
        saved_time_str: '2024.01.12 10:00:00',
        duration_ms: 3_600_000,
      }),
    );
    expect(shell!.screen).toBe('launchpad');
    expect(value('lp-balance')).toBe('25,000.00');
    expect(value('lp-leverage')).toBe('50');
    expect(value('lp-start-date')).toBe('2024-01-10');
    expect(value('lp-end-date')).toBe('2024-01-12');
    expect((document.getElementById('lp-start-date') as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByTestId('lp-resume-line').textContent).toBe('Morning run \u00b7 EURUSD \u00b7 sim end 2024.01.12 10:00:00 \u00b7 1h');
    expect(toastTexts()).toContain('Staged checkpoint Morning run (EURUSD) for resume');
    // Balance and leverage are not checked while resuming.
    expect(screen.getByTestId('lp-summary').textContent).toContain('$25,000');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel resume' }));
    expect(shell!.stagedCheckpoint).toBeNull();
    expect(toastTexts()).toContain('Resume mode cleared. Ready for fresh session.');
  });
});
