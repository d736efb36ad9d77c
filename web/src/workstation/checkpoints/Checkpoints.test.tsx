// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { createCommands } from '../../shared/commands';
import { MemoryStorage } from '../../shared/testing/memoryStorage';
import { RecordingBridge } from '../../shared/testing/recordingBridge';
import type { CheckpointSummary } from '../../shared/types';
import { type ToastAction, type WorkstationShell, WorkstationShellContext } from '../shellContext';
import { Checkpoints, SHOW_SUPERSEDED_KEY, TRADED_ONLY_KEY } from './Checkpoints';
import type { Checkpoint } from './model';

afterEach(cleanup);

const flush = () => act(async () => {});
const T0 = Date.UTC(2024, 2, 4, 12);

const cp = (name: string, over: Partial<Checkpoint> = {}): Checkpoint => ({
  file_path: `/ws/checkpoints/${name}.json`,
  file_name: `${name}.json`,
  session_name: name,
  symbol: 'EURUSD',
  is_valid: true,
  deals_count: 2,
  saved_wall_msc: T0,
  saved_time_msc: T0,
  ...over,
});

interface Recorded {
  toasts: [string, string | undefined, ToastAction | undefined][];
  confirms: { title: string; message: string }[];
  staged: (CheckpointSummary | null)[];
  navigated: string[];
}

function Host({ bridge, storage, recorded, confirmAnswer = true }: { bridge: RecordingBridge; storage: MemoryStorage; recorded: Recorded; confirmAnswer?: boolean }) {
  const [reload, setReload] = useState(0);
  const [staged, setStaged] = useState<CheckpointSummary | null>(null);
  const shell = {
    screen: 'checkpoints',
    navigate: (s: string) => recorded.navigated.push(s),
    toast: (msg: string, type?: string, action?: ToastAction) => recorded.toasts.push([msg, type, action]),
    confirm: async (o: { title: string; message: string }) => {
      recorded.confirms.push({ title: o.title, message: o.message });
      return confirmAnswer;
    },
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
    stagedCheckpoint: staged,
    stageCheckpoint: (c: CheckpointSummary | null) => {
      recorded.staged.push(c);
      setStaged(c);
    },
    checkpointReload: reload,
    reloadCheckpoints: () => setReload((n) => n + 1),
  } as unknown as WorkstationShell;
  return (
    <WorkstationShellContext.Provider value={shell}>
      <Checkpoints commands={createCommands(bridge)} storage={storage} />
    </WorkstationShellContext.Provider>
  );
}

const recorder = (): Recorded => ({ toasts: [], confirms: [], staged: [], navigated: [] });
const rowNames = () => Array.from(document.querySelectorAll('[data-cp-row]')).map((b) => b.getAttribute('aria-label'));
const current = () => document.querySelector('[data-cp-row][aria-current="true"]')?.getAttribute('aria-label');

// Component tests render the whole screen; a loaded machine needs more than the default time.
describe('Checkpoints screen', { timeout: 30_000 }, () => {
  it('deletes the selected checkpoint with Undo and selects the one that followed it', async () => {
    const a = cp('a', { saved_time_msc: T0 + 3 });
    const b = cp('b', { saved_time_msc: T0 + 2 });
    const c = cp('c', { saved_time_msc: T0 + 1 });
    const bridge = new RecordingBridge()
      .answer('get_saved_checkpoints', [a, b, c], [a, c], [a, b, c])
      .answer('trash_checkpoints', { moved: [{ trash_path: '/ws/checkpoints/_trash/b.json' }], refused: [] })
      .answer('restore_checkpoints', { restored: [], refused: [] });
    const recorded = recorder();
    render(<Host bridge={bridge} storage={new MemoryStorage()} recorded={recorded} />);
    await flush();
    expect(rowNames()).toEqual(['Inspect a (EURUSD)', 'Inspect b (EURUSD)', 'Inspect c (EURUSD)']);
    fireEvent.click(screen.getByRole('button', { name: 'Inspect b (EURUSD)' }));
    fireEvent.click(screen.getByRole('button', { name: 'Move to trash' }));
    await flush();
    await flush();
    expect(recorded.confirms[0]).toEqual({
      title: 'Move checkpoint to trash?',
      message: 'Move b (EURUSD, 2 deals) to the trash? It will be moved to the checkpoints/_trash folder and can be restored for 10 seconds.',
    });
    expect(bridge.argsOf('trash_checkpoints')).toEqual([{ paths: ['/ws/checkpoints/b.json'], customDir: null }]);
    const [text, type, action] = recorded.toasts[0];
    expect([text, type, action?.label]).toEqual(['Moved b to the trash', 'success', 'Undo']);
    expect(current()).toBe('Inspect c (EURUSD)');
    act(() => action!.run());
    await flush();
    await flush();
    expect(bridge.argsOf('restore_checkpoints')).toEqual([{ trashPaths: ['/ws/checkpoints/_trash/b.json'], customDir: null }]);
    expect(bridge.argsOf('get_saved_checkpoints').length).toBe(3);
  });

  it('toasts each refused reason and clears the staging when the staged checkpoint goes', async () => {
    const a = cp('a');
    const bridge = new RecordingBridge()
      .answer('get_saved_checkpoints', [a])
      .answer('trash_checkpoints', { moved: [], refused: [{ path: a.file_path, reason: 'This checkpoint belongs to the running session.' }] }, { moved: [{ trash_path: '/t/a.json' }], refused: [] });
    const recorded = recorder();
    render(<Host bridge={bridge} storage={new MemoryStorage()} recorded={recorded} />);
    await flush();
    fireEvent.click(screen.getAllByRole('button', { name: 'Stage for resume' })[0]);
    expect(recorded.navigated).toEqual(['launchpad']);
    fireEvent.click(screen.getByRole('button', { name: 'Move to trash' }));
    await flush();
    await flush();
    expect(recorded.toasts.map((t) => t[0])).toEqual(['This checkpoint belongs to the running session.']);
    fireEvent.click(screen.getByRole('button', { name: 'Move to trash' }));
    await flush();
    await flush();
    expect(recorded.staged.at(-1)).toBeNull();
  });

  it('plans a clean-up without the staged checkpoint and reports what moved', async () => {
    const a = cp('a');
    const bridge = new RecordingBridge()
      .answer('get_saved_checkpoints', [a])
      .answer('plan_checkpoint_cleanup', { candidates: [], untraded_count: 0, superseded_count: 0, total_bytes: 0 }, {
        candidates: [{ file_path: 'x' }, { file_path: 'y' }, { file_path: 'z' }],
        untraded_count: 1,
        superseded_count: 2,
        total_bytes: 1536,
      })
      .answer('trash_checkpoints', { moved: [{ trash_path: '/t/x' }, { trash_path: '/t/y' }], refused: [{ reason: 'busy' }] });
    const recorded = recorder();
    render(<Host bridge={bridge} storage={new MemoryStorage()} recorded={recorded} />);
    await flush();
    fireEvent.click(screen.getAllByRole('button', { name: 'Stage for resume' })[0]);
    fireEvent.click(screen.getByRole('button', { name: 'Clean up' }));
    await flush();
    expect(recorded.toasts.at(-1)?.slice(0, 2)).toEqual(['Nothing to clean up.', 'info']);
    fireEvent.click(screen.getByRole('button', { name: 'Clean up' }));
    await flush();
    await flush();
    expect(bridge.argsOf('plan_checkpoint_cleanup')[1]).toEqual({ minAgeDays: 7, excludePaths: [a.file_path], customDir: null });
    expect(recorded.confirms.at(-1)?.title).toBe('Move 3 checkpoints to trash?');
    expect(recorded.confirms.at(-1)?.message).toContain('(1.50 KB)');
    expect(recorded.toasts.at(-1)?.slice(0, 2)).toEqual(['Moved 2 checkpoints to the trash (1 refused)', 'success']);
  });

  it('filters persist their keys; Traded only keeps unreadable files; Clear filters resets', async () => {
    const bridge = new RecordingBridge().answer('get_saved_checkpoints', [
      cp('traded'),
      cp('idle', { deals_count: 0, open_positions_count: 0 }),
      cp('old', { superseded_by: 'old_1.json' }),
      { file_path: '/ws/checkpoints/bad.json', file_name: 'bad.json', is_valid: false, invalid_reason: 'Not a checkpoint' } as Checkpoint,
    ]);
    const storage = new MemoryStorage();
    render(<Host bridge={bridge} storage={storage} recorded={recorder()} />);
    await flush();
    expect(rowNames().length).toBe(3);
    fireEvent.click(screen.getByRole('button', { name: 'Traded only' }));
    expect(rowNames()).toEqual(['Inspect traded (EURUSD)', 'Inspect bad.json (unreadable)']);
    expect(storage.getItem(TRADED_ONLY_KEY)).toBe('1');
    fireEvent.click(screen.getByRole('button', { name: 'Show superseded (1)' }));
    expect(storage.getItem(SHOW_SUPERSEDED_KEY)).toBe('1');
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search checkpoints' }), { target: { value: 'zzz' } });
    expect(screen.getByText('No checkpoints match the active filters. Clear filters to see all saved sessions.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear filters' }));
    expect(storage.getItem(TRADED_ONLY_KEY)).toBe('0');
    expect(rowNames().length).toBe(4);
  });

  it('keeps the list after a failed reload and says so', async () => {
    const bridge = new RecordingBridge().answer('get_saved_checkpoints', [cp('a')], { fail: 'disk gone' });
    const recorded = recorder();
    const error = console.error;
    console.error = () => {};
    render(<Host bridge={bridge} storage={new MemoryStorage()} recorded={recorded} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Refresh checkpoints' }));
    await flush();
    console.error = error;
    expect(recorded.toasts.at(-1)?.slice(0, 2)).toEqual(['Failed to load checkpoints', 'error']);
    expect(rowNames()).toEqual(['Inspect a (EURUSD)']);
  });
});
