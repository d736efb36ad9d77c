import { describe, expect, it, vi } from 'vitest';
import { createCommands } from '../shared/commands';
import { RecordingBridge } from '../shared/testing/recordingBridge';
import { MISSING_COMMAND, createControllerNative } from './native';

describe('controller commands', () => {
  it('passes the direction through and sends the size as numbers', async () => {
    const bridge = new RecordingBridge().answer('set_controller_size', 'up');
    const native = createControllerNative(createCommands(bridge), bridge);
    expect(await native.setControllerSize(950, 414)).toBe('up');
    expect(bridge.calls).toEqual([{ cmd: 'set_controller_size', args: { width: 950, height: 414 } }]);
  });

  it('goes on without a command the program lacks, logging it once', async () => {
    const bridge = new RecordingBridge()
      .answer('set_controller_size', { fail: 'set_controller_size is not available in this build' })
      .answer('start_dragging_controller_window', { fail: 'start_dragging_controller_window is not available in this build' });
    const log = { warn: vi.fn() };
    const native = createControllerNative(createCommands(bridge), bridge, log);
    expect(await native.setControllerSize(950, 74)).toBe(MISSING_COMMAND);
    expect(await native.setControllerSize(950, 414)).toBe(MISSING_COMMAND);
    await native.startDragging();
    await native.startDragging();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['set_controller_size', 'start_dragging_controller_window']);
    expect(log.warn.mock.calls).toEqual([
      ['[Helmdeck] set_controller_size is not available in this program; the deck goes on without it.'],
      ['[Helmdeck] start_dragging_controller_window is not available in this program; the deck goes on without it.'],
    ]);
  });

  it('leaves other failures to the caller, which tries again', async () => {
    const bridge = new RecordingBridge().answer('set_controller_size', { fail: 'controller window not found' }, 'down');
    const native = createControllerNative(createCommands(bridge), bridge, { warn: vi.fn() });
    await expect(native.setControllerSize(950, 74)).rejects.toBe('controller window not found');
    expect(await native.setControllerSize(950, 74)).toBe('down');
  });

  it('normalises the grow direction of the event', async () => {
    const bridge = new RecordingBridge();
    const native = createControllerNative(createCommands(bridge), bridge);
    const seen: string[] = [];
    await native.onGrowDir((d) => seen.push(d));
    bridge.emit('controller-grow-dir', 'up');
    bridge.emit('controller-grow-dir', 'UP');
    expect(seen).toEqual(['up', 'down']);
  });
});
