import { afterEach, describe, expect, it, vi } from 'vitest';
import { FIXTURE_START_MS, FixtureBarSource, FixtureEngineClient, fixturePrice, fixtureSecondBar, fixtureSnapshot } from './fixtures';

afterEach(() => vi.useRealTimers());

describe('fixture bars', () => {
  const source = new FixtureBarSource();

  it('builds one-second bars from the price formula, weekend seconds as gaps', () => {
    const first = fixtureSecondBar(0);
    expect(first.time).toBe(FIXTURE_START_MS);
    expect(first.open).toBe(fixturePrice(0));
    expect(first.close).toBe(fixturePrice(1));
    expect(first.high).toBeCloseTo(Math.max(first.open, first.close) + 0.0001, 12);
    expect(first.gap).toBeUndefined();
    // 2023-11-18 is a Saturday.
    const saturday = (Date.parse('2023-11-18T12:00:00Z') - FIXTURE_START_MS) / 1000;
    expect(fixtureSecondBar(saturday).gap).toBe(true);
  });

  it('aggregates by the bucket rule and keeps to, before and limit', async () => {
    const m1 = source.barsOf('M1');
    expect(m1[1].time - m1[0].time).toBe(60_000);
    expect(m1[0].time % 60_000).toBe(0);
    const firstFull = m1[1];
    const offset = (firstFull.time - FIXTURE_START_MS) / 1000;
    const seconds = Array.from({ length: 60 }, (_, i) => fixtureSecondBar(offset + i));
    expect(firstFull.open).toBe(seconds[0].open);
    expect(firstFull.close).toBe(seconds[59].close);
    expect(firstFull.high).toBe(Math.max(...seconds.map((b) => b.high)));

    const to = m1[100].time;
    const page = await source.getBars({ timeframe: 'M1', to_msc: to, limit: 10 });
    expect(page.map((b) => b.time)).toEqual(m1.slice(91, 101).map((b) => b.time));
    const older = await source.getBars({ timeframe: 'M1', to_msc: to, before_msc: m1[50].time, limit: 5 });
    expect(older.map((b) => b.time)).toEqual(m1.slice(45, 50).map((b) => b.time));
    const days = source.barsOf('D1');
    expect(days.filter((d) => d.gap).map((d) => new Date(d.time).getUTCDay())).toEqual([6, 0]);
    await expect(source.getBars({ timeframe: 'X1', to_msc: to })).rejects.toThrow('unknown timeframe X1');
  });
});

describe('fixture engine', () => {
  it('emits the current snapshot on the first subscription and then advances every 100 ms, staying on the last', async () => {
    vi.useFakeTimers();
    const frames = [1, 2, 3].map((n) => ({ ...fixtureSnapshot(0), domain_revision: n }));
    const client = new FixtureEngineClient(frames);
    const seen: number[] = [];
    const stop = client.onDomainUpdate((f) => seen.push(f.domain_revision as number));
    expect(seen).toEqual([1]);
    await vi.advanceTimersByTimeAsync(500);
    expect(seen).toEqual([1, 2, 3]);
    expect((await client.getDomainState())?.domain_revision).toBe(1);
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('defaults to a standalone EURUSD session with 5 digits', async () => {
    const frame = (await new FixtureEngineClient().getDomainState()) as unknown as Record<string, unknown>;
    expect(frame).toMatchObject({ session_id: 1, persistent_session_id: 'standalone-dev-session', symbol: 'EURUSD', digits: 5, bid: 1.1, ask: 1.1002 });
  });
});
