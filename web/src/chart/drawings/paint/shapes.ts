// The drawing library's output: a flat list of shape items in pane pixels (CSS pixels) that the
// canvas painter walks in order. Builders only compute; nothing here touches a canvas.
import type { Pt } from '../hit';

export type { Pt };

export interface Stroke {
  stroke?: string;
  width?: number;
  dash?: readonly number[];
  cap?: CanvasLineCap;
  join?: CanvasLineJoin;
  opacity?: number;
  // A clip set (by name) cut out of this item.
  clip?: string;
}

export interface LineShape extends Stroke {
  kind: 'line';
  a: Pt;
  b: Pt;
}

export interface PolylineShape extends Stroke {
  kind: 'polyline';
  points: Pt[];
}

export interface PolygonShape extends Stroke {
  kind: 'polygon';
  points: Pt[];
  fill?: string;
  fillOpacity?: number;
}

export interface PathShape extends Stroke {
  kind: 'path';
  d: string;
  fill?: string;
  fillOpacity?: number;
}

export interface Shadow {
  x: number;
  y: number;
  blur: number;
  color: string;
}

export interface RectShape extends Stroke {
  kind: 'rect';
  x: number;
  y: number;
  w: number;
  h: number;
  radius?: number;
  fill?: string;
  fillOpacity?: number;
  shadow?: Shadow;
}

export interface CircleShape extends Stroke {
  kind: 'circle';
  x: number;
  y: number;
  r: number;
  fill?: string;
  fillOpacity?: number;
}

export interface EllipseShape extends Stroke {
  kind: 'ellipse';
  x: number; // centre
  y: number;
  rx: number;
  ry: number;
  fill?: string;
  fillOpacity?: number;
}

export interface TextShape {
  kind: 'text';
  x: number;
  y: number;
  text: string;
  size: number;
  family?: string;
  anchor: 'start' | 'middle' | 'end';
  baseline: 'top' | 'middle' | 'bottom' | 'alphabetic';
  weight?: 'bold' | 'normal';
  style?: 'italic' | 'normal';
  fill: string;
  opacity?: number;
  // Rotation (radians) about (x, y).
  angle?: number;
  clip?: string;
}

export interface GroupShape {
  kind: 'group';
  items: Shape[];
  translate?: Pt;
  rotate?: number;
  opacity?: number;
}

export interface ClipShape {
  kind: 'clip';
  name: string;
  polygons: Pt[][];
}

export interface AnchorsShape {
  kind: 'anchors';
  points: Pt[];
  // Indices drawn as rounded squares.
  squares: readonly number[];
  fill: string;
  stroke: string;
}

export interface HitShape {
  kind: 'hit';
  a: Pt;
  b: Pt;
  width: number;
}

export type Shape =
  | LineShape
  | PolylineShape
  | PolygonShape
  | PathShape
  | RectShape
  | CircleShape
  | EllipseShape
  | TextShape
  | GroupShape
  | ClipShape
  | AnchorsShape
  | HitShape;

export type ShapeList = Shape[];

export const DASHED: readonly number[] = [6, 4];
export const DOTTED: readonly number[] = [2, 3];

export function dashOf(lineStyle: unknown): readonly number[] | undefined {
  if (lineStyle === 'dashed') return DASHED;
  if (lineStyle === 'dotted') return DOTTED;
  return undefined;
}

// A rectangle as the four corners of a clip polygon.
export function boxPolygon(x: number, y: number, w: number, h: number): Pt[] {
  return [
    { x, y },
    { x: x + w, y },
    { x: x + w, y: y + h },
    { x, y: y + h },
  ];
}
