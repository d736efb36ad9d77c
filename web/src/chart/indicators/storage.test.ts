import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../../shared/testing/memoryStorage';
import { registry } from './registry';
import { INDICATORS_KEY, loadInstances, newInstance, newInstanceId, parseInstances, saveInstances } from './storage';

describe('indicator instance storage', () => {
  it('keeps only well-formed elements and plot keys', () => {
    const stored = [
      { instanceId: 'a', indicatorId: 'sma', inputs: { length: 9 }, visible: false },
      { instanceId: 'b', indicatorId: 'rsi' }, // no inputs
      { instanceId: '', indicatorId: 'rsi', inputs: {} },
      { instanceId: 'c', indicatorId: 7, inputs: {} },
      { instanceId: 'd', indicatorId: 'ema', inputs: [] },
      'junk',
      null,
      {
        instanceId: 'e',
        indicatorId: 'bb',
        inputs: {},
        visible: 'no',
        plots: {
          basis: { visible: true, color: 3, lineWidth: Number.NaN },
          upper: { visible: 'yes', color: '#fff', lineWidth: 2, extra: 1 },
          lower: { junk: true },
          broken: 'x',
        },
      },
      { instanceId: 'f', indicatorId: 'dc', inputs: {}, plots: { a: { lineWidth: 'wide' } } },
    ];
    expect(parseInstances(JSON.stringify(stored))).toEqual([
      { instanceId: 'a', indicatorId: 'sma', inputs: { length: 9 }, visible: false },
      {
        instanceId: 'e',
        indicatorId: 'bb',
        inputs: {},
        visible: true,
        plots: { basis: { visible: true }, upper: { color: '#fff', lineWidth: 2 } },
      },
      { instanceId: 'f', indicatorId: 'dc', inputs: {}, visible: true },
    ]);
  });

  it.each([['not json'], ['{"a":1}'], ['null'], ['42']])('reads %s as an empty list', (text) => {
    expect(parseInstances(text)).toEqual([]);
  });

  it('round-trips and removes the key for an empty list', () => {
    const storage = new MemoryStorage();
    const instances = [
      { instanceId: 'x', indicatorId: 'macd', inputs: { fast: 5 }, visible: true, plots: { macd: { color: '#000000' } } },
      { instanceId: 'y', indicatorId: 'rsi', inputs: {}, visible: false },
    ];
    saveInstances(instances, storage);
    expect(Object.keys(JSON.parse(storage.getItem(INDICATORS_KEY)!)[0])).toEqual(['instanceId', 'indicatorId', 'inputs', 'plots', 'visible']);
    expect(loadInstances(storage)).toEqual(instances);
    saveInstances([], storage);
    expect(storage.getItem(INDICATORS_KEY)).toBeNull();
  });

  it('tolerates storage that throws', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('quota');
      },
      removeItem: () => {
        throw new Error('denied');
      },
    };
    expect(loadInstances(broken)).toEqual([]);
    expect(() => saveInstances([{ instanceId: 'a', indicatorId: 'sma', inputs: {}, visible: true }], broken)).not.toThrow();
    expect(() => saveInstances([], broken)).not.toThrow();
    expect(loadInstances(null)).toEqual([]);
  });

  it('makes new instances from the entry defaults', () => {
    expect(newInstanceId({ randomUUID: () => 'uuid-1' })).toBe('uuid-1');
    expect(newInstanceId({}, () => 1234, () => 0.5)).toBe('ind-1234-500000');
    const entry = registry.get('sma')!;
    const instance = newInstance(entry, 'id-1');
    expect(instance).toEqual({ instanceId: 'id-1', indicatorId: 'sma', inputs: entry.defaultInputs, visible: true });
    expect(instance.inputs).not.toBe(entry.defaultInputs);
  });
});
