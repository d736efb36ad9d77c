import { describe, expect, it } from 'vitest';
import { parseJson, stringifyJson } from './json';

describe('parseJson', () => {
  it('reads 64-bit integers exactly and every other value as JSON.parse does', () => {
    const text =
      '{"request_id":114372531250921473,"neg":-9223372036854775808,"safe":9007199254740991,' +
      '"float":0.12345678901234567,"exp":1e+17,"big_float":123456789012345678.0,' +
      '"s":"a \\"quoted\\" 12345678901234567 \\u00e9","list":[true,false,null,{}],"empty":[]}';
    const value = parseJson(text) as Record<string, unknown>;
    expect(value.request_id).toBe(114372531250921473n);
    expect(value.neg).toBe(-9223372036854775808n);
    expect(value.safe).toBe(9007199254740991);
    // Fractions and exponents are doubles on the native side too: numbers.
    expect(value.float).toBe(0.12345678901234567);
    expect(value.exp).toBe(1e17);
    expect(value.big_float).toBe(123456789012345678);
    expect(value.s).toBe('a "quoted" 12345678901234567 é');
    expect(value.list).toEqual([true, false, null, {}]);
    expect(value.empty).toEqual([]);
    // JSON.parse would have moved the id to the nearest double.
    expect(BigInt((JSON.parse(text) as { request_id: number }).request_id)).not.toBe(114372531250921473n);
  });

  it('keeps "__proto__" an ordinary member', () => {
    const value = parseJson('{"__proto__":{"polluted":1},"id":12345678901234567890}') as Record<string, unknown>;
    expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
    expect(Object.keys(value)).toEqual(['__proto__', 'id']);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it.each([
    '{"id":12345678901234567',
    '{"id":12345678901234567,}',
    '[12345678901234567 1]',
    '"12345678901234567',
    '{"id":012345678901234567}',
    '12345678901234567 x',
    '{"a":tru, "b":12345678901234567}',
  ])('refuses malformed text %s', (text) => {
    expect(() => parseJson(text)).toThrow(SyntaxError);
  });
});

describe('stringifyJson', () => {
  it('writes BigInt as a bare integer and the rest as JSON.stringify does', () => {
    const value = {
      id: 114372531250921473n,
      n: 1.5,
      s: 'x"y',
      skip: undefined,
      list: [undefined, 2n, null],
      nested: { toJSON: () => 'replaced' },
    };
    expect(stringifyJson(value)).toBe(
      '{"id":114372531250921473,"n":1.5,"s":"x\\"y","list":[null,2,null],"nested":"replaced"}',
    );
    expect(parseJson(stringifyJson(value)!)).toMatchObject({ id: 114372531250921473n });
  });

  it('refuses a cyclic value', () => {
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(() => stringifyJson(loop)).toThrow(TypeError);
  });
});
