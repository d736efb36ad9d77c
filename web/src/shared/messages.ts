// Sentences for the engine's refusals: refused intents, the staged order's state, refused
// stop/target pointer levels and pending orders that could not fill. Each gives null when the
// refusal shows no notice.

const REASONS: Record<string, string> = {
  MinLotViolation: 'Lot size is below the minimum for this stop distance.',
  InvalidPrice: 'That price is not valid for this market.',
  InvalidTriggerPrice: 'That trigger price is not valid for this market.',
  TriggerPriceInvalid: 'That trigger price is not valid for this market.',
  InvalidPartialPercent: 'Partial close must be between 1 and 99 percent.',
  ZeroQuotePrice: 'No live quote yet. Wait for a tick and try again.',
  PositionNotFound: 'That position is no longer open.',
  OrderStagingAlreadyArmed: 'An order is already staged. Confirm or cancel it first.',
  PositionModificationAlreadyArmed: 'A position edit is already in progress. Cancel it before placing a new order.',
  PendingOrderModificationArmed: 'A pending-order edit is already in progress. Confirm or cancel it first.',
  ConfiguredStopDistanceRejected:
    'That stop distance is not valid here. Enter a different one, or clear it to let the engine place a stop.',
  ConfiguredTakeProfitDistanceRejected:
    'That target distance is not valid here. Enter a different one, or clear it to let the engine place a target.',
  ChallengeRewindLocked: 'Rewind is disabled during a challenge.',
  ChallengeEnded: 'The challenge has ended. End the session or continue as practice.',
};

const PROTECTION_DETAILS: Record<string, string> = {
  InvalidSide: 'the level is on the wrong side of the market',
  TooClose: 'a level must be at least 1 point from the current price',
  InvalidPrice: 'the level is not a valid price',
  NoIntent: 'there is no risk distance to work from',
};

const BROKER_DETAILS: Record<string, string> = {
  InsufficientMargin: 'there is not enough free margin on the account',
  MarginUnavailable: 'the exchange rate needed to price the margin was unavailable',
  TicketsExhausted: 'the account has used up its order tickets',
};

const PARTIAL_DETAILS: Record<string, string> = {
  InvalidVolume: 'the part closed or the part left open is not a volume this market trades',
};

const own = (table: Record<string, string>, key: string): string | undefined =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export function rejection_message(reason: unknown): string | null {
  if (typeof reason !== 'string') return null;
  let text = reason;
  if (text.startsWith('[') && text.endsWith(']')) text = text.slice(1, -1).trim();
  const colon = text.indexOf(':');
  const name = (colon >= 0 ? text.slice(0, colon) : text).trim();
  const detail = colon >= 0 ? text.slice(colon + 1).trim() : '';

  const known = own(REASONS, name);
  if (known !== undefined) return known;
  if (name === 'ProtectionPolicyRejected') {
    const d = own(PROTECTION_DETAILS, detail);
    return d !== undefined
      ? `Trading rules rejected those protection levels: ${d}.`
      : 'Trading rules rejected those protection levels.';
  }
  if ((name === 'BrokerRejected' || name === 'PlacePendingRejected' || name === 'ModifyPendingRejected') && colon >= 0) {
    const d = own(BROKER_DETAILS, detail);
    if (d === undefined) return null;
    const object = name === 'ModifyPendingRejected' ? 'that pending order' : 'this order';
    return `The broker rejected ${object}: ${d}.`;
  }
  if (name === 'PartialFailed' && colon >= 0) {
    const d = own(PARTIAL_DETAILS, detail) ?? own(BROKER_DETAILS, detail);
    return d !== undefined ? `The broker rejected that partial close: ${d}.` : null;
  }
  return null;
}

export type StagingStatus = 'READY' | 'MARGIN_CAPPED' | 'MIN_LOT_VIOLATION';
export const STAGING_STATUS_CODES: Record<number, StagingStatus> = {
  0: 'READY',
  1: 'MARGIN_CAPPED',
  2: 'MIN_LOT_VIOLATION',
};

export function staging_status_message(staged: { status: string; calculatedLots: number } | null | undefined): string | null {
  if (!staged) return null;
  if (staged.status === 'MIN_LOT_VIOLATION') {
    return 'Lot size falls below the minimum for this stop distance. Move the stop closer, or raise the risk you want to take.';
  }
  if (staged.status === 'MARGIN_CAPPED') {
    return 'Free margin caps this order, so the risk taken will be less than the amount you selected.';
  }
  if (staged.calculatedLots <= 0) return 'This stop distance cannot be traded at the risk you selected.';
  return null;
}

const REFUSALS: Record<number, string> = {
  1: 'That level must be at least 1 point from the current price. Move it farther away.',
  2: 'That level is on the wrong side of the market for this position.',
  3: 'The current level is within 1 point of the price. Move it farther away before editing it.',
  4: 'That price is not valid. Move the line to a real price level.',
  5: 'There is no risk distance to work from yet.',
};

export function refusal_message(code: unknown): string | null {
  return typeof code === 'number' && Object.prototype.hasOwnProperty.call(REFUSALS, code) ? REFUSALS[code] : null;
}

export function pending_fill_message(rejection: { reason?: unknown } | null | undefined): string | null {
  if (!rejection) return null;
  const reason = rejection.reason;
  if (reason === 'InsufficientMargin' || reason === 0) {
    return 'A pending order reached its trigger price but could not fill: there is not enough free margin. No position was opened.';
  }
  if (reason === 'MarginUnavailable' || reason === 1) {
    return 'A pending order reached its trigger price but could not fill: the exchange rate needed to price its margin was unavailable. No position was opened.';
  }
  return null;
}
