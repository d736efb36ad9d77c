// The fixed set of 24 x 24 line icons of the windows.
import type { ReactNode } from 'react';

export type IconName =
  | 'play'
  | 'pause'
  | 'step-back'
  | 'step-forward'
  | 'minus'
  | 'plus'
  | 'check'
  | 'chevron-up'
  | 'chevron-down'
  | 'close'
  | 'chart'
  | 'grip'
  | 'chevrons-up-down'
  | 'repeat'
  | 'more';

const SHAPES: Record<IconName, ReactNode> = {
  play: <path d="M7 4.5v15l12-7.5z" />,
  pause: (
    <>
      <path d="M8 5v14" />
      <path d="M16 5v14" />
    </>
  ),
  'step-back': (
    <>
      <path d="M6 5v14" />
      <path d="M18 5 9 12l9 7z" />
    </>
  ),
  'step-forward': (
    <>
      <path d="M18 5v14" />
      <path d="M6 5l9 7-9 7z" />
    </>
  ),
  minus: <path d="M5 12h14" />,
  plus: <path d="M12 5v14M5 12h14" />,
  check: <path d="m5 12.5 4.5 4.5L19 7.5" />,
  'chevron-up': <path d="m6 15 6-6 6 6" />,
  'chevron-down': <path d="m6 9 6 6 6-6" />,
  close: <path d="M6 6l12 12M18 6 6 18" />,
  chart: <path d="M4 20h16M7 16v-5M12 16V6M17 16v-8" />,
  grip: <path d="M9 6h.01M15 6h.01M9 12h.01M15 12h.01M9 18h.01M15 18h.01" strokeWidth={3} />,
  'chevrons-up-down': <path d="m7 9 5-5 5 5M7 15l5 5 5-5" />,
  repeat: <path d="M17 2l4 4-4 4M3 11V9a3 3 0 0 1 3-3h15M7 22l-4-4 4-4M21 13v2a3 3 0 0 1-3 3H3" />,
  more: <path d="M5 12h.01M12 12h.01M19 12h.01" strokeWidth={3} />,
};

export const ICON_NAMES = Object.keys(SHAPES) as IconName[];

export function Icon({ name, size = 14, className }: { name: IconName; size?: number; className?: string }) {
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
