// The indicator library's error for a calculation that needs another symbol's bars. A replay
// session carries one symbol only, so such an indicator can never draw; the manager shows a
// fixed sentence for this error instead of its message.
export class MissingSymbolDataError extends Error {
  readonly symbol: string;
  constructor(symbol: string) {
    super(`No bars for ${symbol || 'the second symbol'}`);
    this.name = 'MissingSymbolDataError';
    this.symbol = symbol;
  }
}

export const MULTI_SYMBOL_TEXT = 'Requires multi-symbol data (unavailable in single-symbol replay)';

export function isMissingSymbolData(error: unknown): boolean {
  return error instanceof MissingSymbolDataError || (error instanceof Error && error.name === 'MissingSymbolDataError');
}

// The text an instance's failure shows in the legend.
export function indicatorErrorText(error: unknown): string {
  if (isMissingSymbolData(error)) return MULTI_SYMBOL_TEXT;
  if (error instanceof Error) return error.message || error.name;
  return String(error);
}
