// Canvas painting of the trade marks and the pointer legs, in media (CSS pixel) coordinates.
import { type ProtectionProjection } from '../../shared/types';
import { type PointerLeg, legColor, legLabel } from './legs';
import { type PlacedMark, connectors, glyphPoints } from './markers';

export function paintMarks(c: CanvasRenderingContext2D, placed: readonly PlacedMark[]): void {
  c.save();
  c.lineWidth = 1;
  c.setLineDash([2, 3]);
  c.globalAlpha = 0.55;
  for (const line of connectors(placed)) {
    c.strokeStyle = line.color;
    c.beginPath();
    c.moveTo(line.from.x, line.from.y);
    c.lineTo(line.to.x, line.to.y);
    c.stroke();
  }
  c.restore();
  c.save();
  c.lineWidth = 1;
  c.strokeStyle = 'rgba(0, 0, 0, 0.6)';
  for (const p of placed) {
    const pts = glyphPoints(p.kind, p.x, p.y);
    c.beginPath();
    c.moveTo(pts[0][0], pts[0][1]);
    for (let i = 1; i < pts.length; i++) c.lineTo(pts[i][0], pts[i][1]);
    c.closePath();
    c.fillStyle = p.mark.color;
    c.fill();
    c.stroke();
  }
  c.restore();
}

export interface PlacedLeg {
  leg: PointerLeg;
  y: number | null;
  highlighted: boolean;
}

const LABEL_H = 14;

export function paintLegs(
  c: CanvasRenderingContext2D,
  width: number,
  legs: readonly PlacedLeg[],
  projections: ReadonlyMap<number, ProtectionProjection>,
): void {
  for (const { leg, y, highlighted } of legs) {
    if (y === null) continue;
    const color = legColor(leg.isSl);
    c.save();
    c.strokeStyle = color;
    c.lineWidth = highlighted ? 2 : 1;
    c.setLineDash([6, 4]);
    c.beginPath();
    c.moveTo(0, Math.round(y) + 0.5);
    c.lineTo(width, Math.round(y) + 0.5);
    c.stroke();
    c.setLineDash([]);
    const text = legLabel(leg, projections.get(leg.ticket));
    c.font = '600 10px sans-serif';
    const w = c.measureText(text).width + 12;
    const top = y - LABEL_H / 2;
    c.beginPath();
    c.roundRect(2, top, w, LABEL_H, 3);
    c.lineWidth = 1;
    c.strokeStyle = 'rgba(255,255,255,0.7)';
    c.stroke();
    c.fillStyle = color;
    c.fill();
    c.fillStyle = '#ffffff';
    c.textBaseline = 'middle';
    c.fillText(text, 8, y);
    c.restore();
  }
}
