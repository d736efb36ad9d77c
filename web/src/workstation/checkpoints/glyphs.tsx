// Line glyphs of the Checkpoints screen that the shared icon set does not carry.
const SHAPES = {
  trash: <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6" />,
  file: <path d="M14 3H6v18h12V7zM14 3v4h4M9 13h6M9 17h6" />,
  refresh: <path d="M20 11a8 8 0 0 0-14.9-3M4 4v4h4M4 13a8 8 0 0 0 14.9 3M20 20v-4h-4" />,
} as const;

export type GlyphName = keyof typeof SHAPES;

export function Glyph({ name, size = 14, spin }: { name: GlyphName; size?: number; spin?: boolean }) {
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
      data-glyph={name}
      className={spin ? 'animate-spin motion-reduce:animate-none' : undefined}
    >
      {SHAPES[name]}
    </svg>
  );
}
