// What the Data Center says about a failure: one sentence per kind for archive work and for the
// calendar update, and the rule that lets a download's own sentence through when it says more.

export const ARCHIVE_KIND_TEXTS: Record<string, string> = {
  credential_rejected:
    'The archive server did not accept your access credential. Check the archive connection settings, then try again.',
  network: 'Could not reach the server. Check your connection and try again.',
  integrity:
    'The file changed on the server while it was downloading, so it was not installed. Try again in a few minutes.',
  disk_space: 'Not enough free disk space for this download.',
  busy: 'Another archive download is already running.',
  refused: 'This archive can not be installed.',
  access_denied:
    'The archive server refused this download. Check that your access includes this archive, or try another one.',
  rate_limited: 'Too many download requests. Wait a moment and try again.',
  in_use: 'This archive is open in a running simulation. Close the simulation, then try again.',
};

export const CALENDAR_KIND_TEXTS: Record<string, string> = {
  credential_rejected:
    'The archive server did not accept your access credential for the calendar. Check the archive connection settings, then try again.',
  access_denied:
    'The archive server refused this calendar. Check that your access includes it, or try again later.',
  rate_limited: 'Too many download requests. Wait a moment and try again.',
  network: 'Could not reach the server. Check your connection and try again.',
  integrity:
    'The file changed on the server while it was downloading, so it was not installed. Try again in a few minutes.',
  refused: 'This calendar can not be installed.',
};

export const GENERIC_FAILURE_TEXT = 'Something went wrong. Try again.';

const own = (table: Record<string, string>, key: string) =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export const archiveKindText = (kind: unknown): string =>
  (typeof kind === 'string' && own(ARCHIVE_KIND_TEXTS, kind)) || GENERIC_FAILURE_TEXT;

export const calendarKindText = (kind: unknown): string =>
  (typeof kind === 'string' && own(CALENDAR_KIND_TEXTS, kind)) || GENERIC_FAILURE_TEXT;

// The native side's one sentence per kind. A failed event whose message is one of these says
// nothing the kind does not, so the screen's own wording is shown instead.
const NATIVE_GENERIC_SENTENCES = new Set([
  'The archive server did not accept the access credential. Check the archive connection settings, then try again.',
  'The archive server could not be reached. Check the connection and try again.',
  "The downloaded file did not match the server's description and was not installed. Try again in a few minutes.",
  'There is not enough free disk space for this archive.',
  'Another archive transfer is already running.',
  'This archive can not be installed.',
  'The archive server refused this download. Check that your access includes this archive, or try another one.',
  'Too many download requests. Wait a moment and try again.',
  'This archive is open in a running simulation. Close the simulation, then try again.',
  'The archive job did not finish. Try again.',
]);

const MAX_SHOWN_MESSAGE = 300;

// The sentence shown for a failed download: the job's own message when it names the cause
// more precisely than the kind does (for example "the server's catalogue has no archive for
// this symbol" under refused), else the kind's text. A message is written as a sentence.
export function downloadFailureText(kind: unknown, message: unknown): string {
  const generic = archiveKindText(kind);
  if (typeof message !== 'string') return generic;
  const text = message.trim();
  if (text === '' || text.length > MAX_SHOWN_MESSAGE || NATIVE_GENERIC_SENTENCES.has(text) || text === generic) {
    return generic;
  }
  const sentence = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : `${sentence}.`;
}

// The kind of a calendar update failure: "Error: " dropped, the part before the first "|",
// trimmed and lower-cased.
export function calendarFailureKind(error: unknown): string {
  let text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error ?? '');
  if (text.startsWith('Error: ')) text = text.slice('Error: '.length);
  const bar = text.indexOf('|');
  return (bar >= 0 ? text.slice(0, bar) : text).trim().toLowerCase();
}

// A refusal of a job or paused-download command: its text is a kind name ("other" when it is
// not a text).
export const refusalKind = (error: unknown): string =>
  typeof error === 'string' ? error : error instanceof Error ? error.message : 'other';

export const failureMessage = (error: unknown): string =>
  typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
