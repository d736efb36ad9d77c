// The price sources a "source" input offers. Kept apart from the registry so that the settings
// dialog does not pull the indicator library in.
export const SOURCE_CHOICES: readonly string[] = ['close', 'open', 'high', 'low', 'volume', 'hl2', 'hlc3', 'ohlc4'];
