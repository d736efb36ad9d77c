// The selected-drawing toolbar's own icons: 28 x 28 units, drawn in the current text colour.
import type { ReactNode } from 'react';

export type ToolbarIconName = 'grip' | 'templates' | 'settings' | 'lock' | 'unlock' | 'remove' | 'more' | 'pencil' | 'width' | 'chevron';

const SHAPES: Record<ToolbarIconName, ReactNode> = {
  grip: (
    <g fill="currentColor" stroke="none">
      {[9, 14, 19].map((y) => (
        <g key={y}>
          <circle cx="11" cy={y} r="1.4" />
          <circle cx="17" cy={y} r="1.4" />
        </g>
      ))}
    </g>
  ),
  templates: (
    <>
      <rect x="6" y="6" width="7" height="7" rx="1" />
      <rect x="15" y="6" width="7" height="7" rx="1" />
      <rect x="6" y="15" width="7" height="7" rx="1" />
      <path d="M18.5 15v7M15 18.5h7" />
    </>
  ),
  settings: (
    <>
      <circle cx="14" cy="14" r="3" />
      <path d="M14 5v3M14 20v3M5 14h3M20 14h3M7.6 7.6l2.1 2.1M18.3 18.3l2.1 2.1M7.6 20.4l2.1-2.1M18.3 9.7l2.1-2.1" />
    </>
  ),
  lock: (
    <>
      <rect x="8" y="13" width="12" height="9" rx="1.5" />
      <path d="M10.5 13v-3a3.5 3.5 0 0 1 7 0v3" />
    </>
  ),
  unlock: (
    <>
      <rect x="8" y="13" width="12" height="9" rx="1.5" />
      <path d="M10.5 13v-3a3.5 3.5 0 0 1 6.8-1.2" />
    </>
  ),
  remove: (
    <>
      <path d="M7 9h14M11 9V7h6v2M9 9l1 13h8l1-13" />
      <path d="M12.5 12.5v6M15.5 12.5v6" />
    </>
  ),
  more: (
    <g fill="currentColor" stroke="none">
      <circle cx="8" cy="14" r="1.6" />
      <circle cx="14" cy="14" r="1.6" />
      <circle cx="20" cy="14" r="1.6" />
    </g>
  ),
  pencil: <path d="M8 20l1-4 9-9 3 3-9 9zM16 9l3 3" />,
  width: (
    <>
      <path d="M6 9h16" strokeWidth="1" />
      <path d="M6 14h16" strokeWidth="2" />
      <path d="M6 19.5h16" strokeWidth="3" />
    </>
  ),
  chevron: <path d="M10 12l4 4 4-4" />,
};

export function ToolbarIcon({ name, size = 28 }: { name: ToolbarIconName; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 28 28" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {SHAPES[name]}
    </svg>
  );
}

// A short sample of a line style, for the style button and its menu.
export function LineStyleSample({ style, width = 2 }: { style: string; width?: number }) {
  const dash = style === 'dashed' ? '5 3' : style === 'dotted' ? '1.5 3' : undefined;
  return (
    <svg width="28" height="28" viewBox="0 0 28 28" aria-hidden="true" focusable="false">
      <path d="M5 14h18" stroke="currentColor" strokeWidth={Math.min(width, 4)} strokeDasharray={dash} strokeLinecap={style === 'dotted' ? 'round' : 'butt'} />
    </svg>
  );
}
