// Result tables: HTML overlays over the chart, 8 px inside the corner or edge of their pane that
// their position names. Every cell is written as text, never markup.

export interface TableCell {
  column: number;
  row: number;
  text?: string;
  bgcolor?: string;
  textColor?: string;
  textSize?: string | number;
  halign?: 'left' | 'center' | 'right';
  valign?: 'top' | 'middle' | 'bottom';
  mergeColumns?: number;
  mergeRows?: number;
  // Percent of the pane's width and height; 0 or missing sizes the cell to its text.
  width?: number;
  height?: number;
}

export interface TableDescription {
  position: string;
  columns: number;
  rows: number;
  cells: TableCell[];
  bgcolor?: string;
  frameColor?: string;
  frameWidth?: number;
  borderColor?: string;
  borderWidth?: number;
}

export interface PaneRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const TABLE_TEXT_COLOR = '#363A45';
const TEXT_SIZES: Record<string, number> = { auto: 11, tiny: 9, small: 10, normal: 11, large: 13, huge: 16 };
const INSET = 8;

export function tableTextSize(size: unknown): number {
  if (typeof size === 'number' && Number.isFinite(size) && size >= 1) return size;
  return typeof size === 'string' && size in TEXT_SIZES ? TEXT_SIZES[size] : 11;
}

const clampSpan = (value: unknown, max: number) =>
  typeof value === 'number' && Number.isFinite(value) ? Math.max(1, Math.min(max, Math.floor(value))) : 1;

export function buildTable(doc: Document, table: TableDescription): HTMLTableElement {
  const el = doc.createElement('table');
  el.className = 'chart-table-overlay';
  el.style.position = 'absolute';
  el.style.borderCollapse = 'collapse';
  el.style.pointerEvents = 'none';
  el.style.zIndex = '3';
  if (table.bgcolor) el.style.background = table.bgcolor;
  if (table.frameColor && (table.frameWidth ?? 0) > 0) el.style.border = `${table.frameWidth}px solid ${table.frameColor}`;
  const columns = Math.max(0, Math.min(100, Math.floor(table.columns || 0)));
  const rows = Math.max(0, Math.min(500, Math.floor(table.rows || 0)));
  const grid = new Map<string, TableCell>();
  for (const cell of table.cells ?? []) grid.set(`${cell.column}:${cell.row}`, cell);
  const covered = new Set<string>();
  const body = doc.createElement('tbody');
  for (let r = 0; r < rows; r++) {
    const tr = doc.createElement('tr');
    for (let c = 0; c < columns; c++) {
      if (covered.has(`${c}:${r}`)) continue;
      const cell = grid.get(`${c}:${r}`);
      const td = doc.createElement('td');
      td.style.padding = '2px 6px';
      td.style.color = cell?.textColor ?? TABLE_TEXT_COLOR;
      td.style.fontSize = `${tableTextSize(cell?.textSize)}px`;
      td.style.textAlign = cell?.halign ?? 'center';
      td.style.verticalAlign = cell?.valign ?? 'middle';
      td.style.whiteSpace = 'pre';
      if (table.borderColor && (table.borderWidth ?? 0) > 0) td.style.border = `${table.borderWidth}px solid ${table.borderColor}`;
      if (cell?.bgcolor) td.style.background = cell.bgcolor;
      td.textContent = cell?.text ?? '';
      if (typeof cell?.width === 'number' && cell.width > 0) td.dataset.widthPct = String(Math.min(100, cell.width));
      if (typeof cell?.height === 'number' && cell.height > 0) td.dataset.heightPct = String(Math.min(100, cell.height));
      const colSpan = clampSpan(cell?.mergeColumns, columns - c);
      const rowSpan = clampSpan(cell?.mergeRows, rows - r);
      if (colSpan > 1) td.colSpan = colSpan;
      if (rowSpan > 1) td.rowSpan = rowSpan;
      for (let dr = 0; dr < rowSpan; dr++) for (let dc = 0; dc < colSpan; dc++) if (dr || dc) covered.add(`${c + dc}:${r + dr}`);
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  el.appendChild(body);
  return el;
}

// Where a table of the given size sits in its pane.
export function placeTable(position: string, pane: PaneRect, width: number, height: number): { left: number; top: number } {
  const [vertical, horizontal] = position.split('_');
  const left =
    horizontal === 'left' ? pane.left + INSET : horizontal === 'right' ? pane.left + pane.width - width - INSET : pane.left + (pane.width - width) / 2;
  const top =
    vertical === 'top' ? pane.top + INSET : vertical === 'bottom' ? pane.top + pane.height - height - INSET : pane.top + (pane.height - height) / 2;
  return { left, top };
}

// Cells sized in percent of the pane take pixels of the pane's current size.
export function sizeCells(table: HTMLTableElement, pane: PaneRect): void {
  for (const td of Array.from(table.querySelectorAll('td'))) {
    const w = Number(td.dataset.widthPct);
    const h = Number(td.dataset.heightPct);
    if (w > 0) td.style.width = `${Math.round((w * pane.width) / 100)}px`;
    if (h > 0) td.style.height = `${Math.round((h * pane.height) / 100)}px`;
  }
}

export interface TableHost {
  container: HTMLElement;
  paneRect(pane: number): PaneRect | null;
}

// The tables of one renderer: built on render, laid out again on the next frame after any
// resize of the container.
export class TableLayer {
  private tables: { el: HTMLTableElement; position: string; pane: number }[] = [];
  private observer: ResizeObserver | null = null;
  private frame: number | null = null;

  constructor(private readonly host: TableHost) {}

  show(tables: readonly TableDescription[], pane: number): void {
    this.clear();
    const doc = this.host.container.ownerDocument;
    for (const table of tables) {
      const el = buildTable(doc, table);
      this.host.container.appendChild(el);
      this.tables.push({ el, position: String(table.position ?? 'top_right'), pane });
    }
    if (this.tables.length === 0) return;
    this.layout();
    if (typeof ResizeObserver !== 'undefined') {
      this.observer = new ResizeObserver(() => this.schedule());
      this.observer.observe(this.host.container);
    }
  }

  layout(): void {
    for (const { el, position, pane } of this.tables) {
      const rect = this.host.paneRect(pane);
      if (!rect) {
        el.style.display = 'none';
        continue;
      }
      el.style.display = '';
      sizeCells(el, rect);
      const at = placeTable(position, rect, el.offsetWidth, el.offsetHeight);
      el.style.left = `${Math.round(at.left)}px`;
      el.style.top = `${Math.round(at.top)}px`;
    }
  }

  clear(): void {
    this.observer?.disconnect();
    this.observer = null;
    if (this.frame !== null && typeof cancelAnimationFrame !== 'undefined') cancelAnimationFrame(this.frame);
    this.frame = null;
    for (const { el } of this.tables) el.remove();
    this.tables = [];
  }

  private schedule(): void {
    if (this.frame !== null || typeof requestAnimationFrame === 'undefined') return;
    this.frame = requestAnimationFrame(() => {
      this.frame = null;
      this.layout();
    });
  }
}

// Pane rectangles of a Lightweight Charts chart, relative to its container.
export function chartTableHost(
  container: HTMLElement,
  panes: () => readonly { getHTMLElement(): HTMLElement | null }[],
): TableHost {
  return {
    container,
    paneRect(pane) {
      const el = panes()[pane]?.getHTMLElement();
      if (!el) return null;
      const outer = container.getBoundingClientRect();
      const inner = el.getBoundingClientRect();
      return { left: inner.left - outer.left, top: inner.top - outer.top, width: inner.width, height: inner.height };
    },
  };
}
