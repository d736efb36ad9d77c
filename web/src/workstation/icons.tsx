// The Workstation's own line icons (navigation, window buttons, dice), drawn like the shared set.
import type { ReactNode } from 'react';

export type WsIconName =
  | 'nav-launchpad'
  | 'nav-checkpoints'
  | 'nav-download'
  | 'nav-settings'
  | 'minimize'
  | 'maximize'
  | 'restore'
  | 'close'
  | 'dice'
  | 'calendar'
  | 'sidebar'
  | 'check';

const SHAPES: Record<WsIconName, ReactNode> = {
  'nav-launchpad': <path d="M7 4.5v15l12-7.5z" />,
  'nav-checkpoints': <path d="M6 3h12v18l-6-4-6 4z" />,
  'nav-download': (
    <>
      <ellipse cx="12" cy="5" rx="8" ry="3" />
      <path d="M4 5v14c0 1.7 3.6 3 8 3s8-1.3 8-3V5" />
      <path d="M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3" />
    </>
  ),
  'nav-settings': (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1 7 17M17 7l2.1-2.1" />
    </>
  ),
  minimize: <path d="M6 12h12" />,
  maximize: <rect x="6" y="6" width="12" height="12" rx="1" />,
  restore: (
    <>
      <rect x="5" y="9" width="10" height="10" rx="1" />
      <path d="M9 9V6a1 1 0 0 1 1-1h8a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1h-3" />
    </>
  ),
  close: <path d="M6 6l12 12M18 6 6 18" />,
  dice: (
    <>
      <rect x="4" y="4" width="16" height="16" rx="3" />
      <path d="M9 9h.01M15 15h.01M15 9h.01M9 15h.01M12 12h.01" strokeWidth={3} />
    </>
  ),
  calendar: (
    <>
      <rect x="4" y="5" width="16" height="15" rx="2" />
      <path d="M4 10h16M9 3v4M15 3v4" />
    </>
  ),
  sidebar: (
    <>
      <rect x="4" y="4" width="16" height="16" rx="2" />
      <path d="M10 4v16" />
    </>
  ),
  check: <path d="m5 12.5 4.5 4.5L19 7.5" />,
};

export function WsIcon({ name, size = 16, className }: { name: WsIconName; size?: number; className?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      className={className}
      data-icon={name}
    >
      {SHAPES[name]}
    </svg>
  );
}
