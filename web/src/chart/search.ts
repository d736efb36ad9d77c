// Binary searches over ascending lists, for the chart's bar times.

const self = (v: number) => v;

// The first index whose key is greater than `x` (the list's length when none is).
export function upperBound<T = number>(list: readonly T[], x: number, key: (v: T) => number = self as (v: T) => number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (key(list[mid]) <= x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The first index whose key is not less than `x`.
export function lowerBound<T = number>(list: readonly T[], x: number, key: (v: T) => number = self as (v: T) => number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (key(list[mid]) < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
