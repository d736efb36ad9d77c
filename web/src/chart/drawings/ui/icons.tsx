// The drawing tools' and drawing actions' icons: line art on a 28 x 28 grid drawn in the current
// text colour, so the rail, the favourites bar and the object tree colour them by theme.
import type { ReactNode } from 'react';
import type { ToolId } from '../catalogue';

export type ActionIcon =
  | 'keep'
  | 'measure'
  | 'magnet'
  | 'lock'
  | 'unlock'
  | 'hide'
  | 'show'
  | 'tree'
  | 'remove'
  | 'star'
  | 'star-filled'
  | 'arrow-down';

export type DrawingIconName = ToolId | ActionIcon;

const dot = (x: number, y: number) => <circle cx={x} cy={y} r={1.6} fill="currentColor" stroke="none" />;

const SHAPES: Record<DrawingIconName, ReactNode> = {
  select: <path d="M8 4v17l4.5-4.5 3 7 2.6-1.1-3-6.9H21z" strokeLinejoin="round" />,
  trendline: (
    <>
      <path d="M7 21 21 7" />
      {dot(7, 21)}
      {dot(21, 7)}
    </>
  ),
  ray: (
    <>
      <path d="M7 21 24 4" />
      {dot(7, 21)}
    </>
  ),
  extended: (
    <>
      <path d="M3 25 25 3" />
      {dot(10, 18)}
      {dot(18, 10)}
    </>
  ),
  horizontal: (
    <>
      <path d="M3 14h22" />
      {dot(14, 14)}
    </>
  ),
  vertical: (
    <>
      <path d="M14 3v22" />
      {dot(14, 14)}
    </>
  ),
  hray: (
    <>
      <path d="M8 14h17" />
      {dot(8, 14)}
    </>
  ),
  cross: (
    <>
      <path d="M3 14h22M14 3v22" />
      {dot(14, 14)}
    </>
  ),
  infoLine: (
    <>
      <path d="M6 22 16 12" />
      <rect x={16} y={5} width={8} height={7} rx={1.5} />
      {dot(6, 22)}
    </>
  ),
  parallelChannel: (
    <>
      <path d="M4 18 18 6M10 24 24 12" />
      <path d="M7 21 21 9" strokeDasharray="2 2" />
    </>
  ),
  fib: (
    <>
      <path d="M4 6h20M4 11h20M4 16h20M4 22h20" />
      <path d="M6 22 22 6" strokeDasharray="2 2" />
    </>
  ),
  arrow: <path d="M6 22 21 7M13 7h8v8" strokeLinejoin="round" />,
  rectangle: <rect x={5} y={8} width={18} height={12} rx={1} />,
  ellipse: <ellipse cx={14} cy={14} rx={10} ry={7} />,
  triangle: <path d="M14 5 24 22H4z" strokeLinejoin="round" />,
  callout: <path d="M5 6h18v11H13l-5 5v-5H5z" strokeLinejoin="round" />,
  brush: <path d="M4 20c3-6 6 2 9-4s5-6 7-3 3 1 4-1" strokeLinecap="round" />,
  highlighter: (
    <>
      <path d="M5 19c4-3 8-3 12-1s5 0 6-2" strokeWidth={4} strokeLinecap="round" opacity={0.55} />
      <path d="m17 5 5 5-7 7-5-5z" strokeLinejoin="round" />
    </>
  ),
  text: <path d="M7 7h14M14 7v15M11 22h6" />,
  longPosition: (
    <>
      <rect x={5} y={5} width={18} height={8} />
      <rect x={5} y={15} width={18} height={8} strokeDasharray="2 2" />
      <path d="M14 11V7M12 9l2-2 2 2" />
    </>
  ),
  shortPosition: (
    <>
      <rect x={5} y={5} width={18} height={8} strokeDasharray="2 2" />
      <rect x={5} y={15} width={18} height={8} />
      <path d="M14 17v4M12 19l2 2 2-2" />
    </>
  ),
  fibExtension: (
    <>
      <path d="M4 7h20M4 12h20M4 17h20" />
      <path d="M5 24 10 17l5 5 8-13" strokeDasharray="2 2" />
    </>
  ),
  priceRange: (
    <>
      <path d="M5 6h18M5 22h18M14 6v16M11 9l3-3 3 3M11 19l3 3 3-3" />
    </>
  ),
  dateRange: (
    <>
      <path d="M6 5v18M22 5v18M6 14h16M9 11l-3 3 3 3M19 11l3 3-3 3" />
    </>
  ),
  datePriceRange: (
    <>
      <rect x={5} y={5} width={18} height={18} rx={1} strokeDasharray="2 2" />
      <path d="M9 14h10M14 9v10M17 12l2 2-2 2M12 11l2-2 2 2" />
    </>
  ),
  keep: (
    <>
      <path d="M8 20 20 8" />
      <path d="M17 21a5 5 0 1 0 4-8" strokeDasharray="2 2" />
      <path d="M5 8h6M8 5v6" />
    </>
  ),
  measure: (
    <>
      <path d="M4 18 18 4l6 6-14 14z" strokeLinejoin="round" />
      <path d="M9 13l2 2M12 10l3 3M15 7l2 2" />
    </>
  ),
  magnet: <path d="M8 5v9a6 6 0 0 0 12 0V5h-4v9a2 2 0 0 1-4 0V5zM8 9h4M16 9h4" strokeLinejoin="round" />,
  lock: (
    <>
      <rect x={7} y={13} width={14} height={10} rx={2} />
      <path d="M10 13V9a4 4 0 0 1 8 0v4" />
    </>
  ),
  unlock: (
    <>
      <rect x={7} y={13} width={14} height={10} rx={2} />
      <path d="M10 13V9a4 4 0 0 1 7.7-1.5" />
    </>
  ),
  hide: (
    <>
      <path d="M4 14s4-7 10-7 10 7 10 7-4 7-10 7S4 14 4 14z" />
      <path d="M5 23 23 5" />
    </>
  ),
  show: (
    <>
      <path d="M4 14s4-7 10-7 10 7 10 7-4 7-10 7S4 14 4 14z" />
      <circle cx={14} cy={14} r={3} />
    </>
  ),
  tree: (
    <>
      <rect x={4} y={5} width={6} height={5} rx={1} />
      <rect x={14} y={12} width={10} height={4} rx={1} />
      <rect x={14} y={20} width={10} height={4} rx={1} />
      <path d="M7 10v12h7M7 14h7" />
    </>
  ),
  remove: <path d="M6 8h16M11 8V5h6v3M8 8l1 15h10l1-15M12 12v7M16 12v7" strokeLinejoin="round" />,
  star: <path d="m14 4 3 6.3 6.8.8-5 4.7 1.3 6.8L14 19.3l-6.1 3.3 1.3-6.8-5-4.7 6.8-.8z" strokeLinejoin="round" />,
  'star-filled': (
    <path d="m14 4 3 6.3 6.8.8-5 4.7 1.3 6.8L14 19.3l-6.1 3.3 1.3-6.8-5-4.7 6.8-.8z" fill="currentColor" strokeLinejoin="round" />
  ),
  'arrow-down': <path d="m9 11 5 6 5-6" />,
};

export const DRAWING_ICON_NAMES = Object.keys(SHAPES) as DrawingIconName[];

// `size` is the drawn size in pixels: 28 on the rail, 20 in the favourites bar, 18 in the tree.
export function DrawingIcon({ name, size = 28, className }: { name: DrawingIconName; size?: number; className?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 28 28"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.5}
      aria-hidden="true"
      focusable="false"
      className={className}
      data-icon={name}
    >
      {SHAPES[name]}
    </svg>
  );
}
