// Geometry of the organizer's grid in CSS pixels: columns, cell places, the
// band of cells that exist, the gap under the pointer and the drop marker,
// thumbnail box sizes, and where the arrow keys move the focus.

export const CELL_W = 156;
export const CELL_H = 212;
export const GRID_MARGIN = 16;
export const THUMB_BOX_W = 128;
export const THUMB_BOX_H = 164;
/** Cells exist this far above and below the visible part. */
export const DRAW_BAND = CELL_H;
/** The marker sits this far below its row's top. */
const MARKER_TOP = 8;
const MARKER_HALF = 3;
const LETTER: readonly [number, number] = [612, 792];

export interface GridGeometry {
  cols: number;
  left: number;
  height: number;
}

export function gridGeometry(width: number, count: number): GridGeometry {
  const cols = Math.max(1, Math.floor((width - 2 * GRID_MARGIN) / CELL_W));
  const left = Math.max(GRID_MARGIN, Math.floor((width - cols * CELL_W) / 2));
  const rows = Math.ceil(count / cols);
  return { cols, left, height: rows * CELL_H + 2 * GRID_MARGIN };
}

export function cellPlace(g: GridGeometry, i: number): { x: number; y: number } {
  return { x: g.left + (i % g.cols) * CELL_W, y: GRID_MARGIN + Math.floor(i / g.cols) * CELL_H };
}

/** [first, last] positions of the cells that exist at this scroll, or null for none. */
export function drawBand(g: GridGeometry, count: number, scrollTop: number, visible: number): [number, number] | null {
  if (count === 0) return null;
  const first = Math.max(0, Math.floor((scrollTop - DRAW_BAND - GRID_MARGIN) / CELL_H) * g.cols);
  const last = Math.min(count - 1, Math.ceil((scrollTop + visible + DRAW_BAND - GRID_MARGIN) / CELL_H) * g.cols - 1);
  return first <= last ? [first, last] : null;
}

/** The position before which dropped pages go, for a point relative to the content's top left. */
export function gapAt(g: GridGeometry, count: number, x: number, y: number): number {
  const gx = x - g.left;
  const gy = y - GRID_MARGIN;
  const row = Math.max(0, Math.floor(gy / CELL_H));
  const col = Math.max(0, Math.min(g.cols, Math.round(gx / CELL_W)));
  return Math.min(count, Math.max(0, row * g.cols + col));
}

/** Where the drop marker stands for a gap, or null when it is hidden. */
export function markerPlace(g: GridGeometry, count: number, gap: number): { left: number; top: number } | null {
  if (gap < 0 || count === 0) return null;
  let row = Math.floor(gap / g.cols);
  let col = gap % g.cols;
  // The gap after a last page that ends its row stays at the end of that row.
  if (gap === count && col === 0 && gap > 0) {
    row = Math.floor((gap - 1) / g.cols);
    col = g.cols;
  }
  return { left: g.left + col * CELL_W - MARKER_HALF, top: GRID_MARGIN + row * CELL_H + MARKER_TOP };
}

/** The thumbnail box of a page in points, turned by `turn` quarter turns. */
export function thumbBox(size: readonly [number, number] | undefined, turn: number): { w: number; h: number } {
  let [w, h] = size && size[0] > 0 && size[1] > 0 ? size : LETTER;
  if (turn % 2 === 1) [w, h] = [h, w];
  const scale = Math.min(THUMB_BOX_W / w, THUMB_BOX_H / h);
  return { w: Math.max(4, Math.round(w * scale)), h: Math.max(4, Math.round(h * scale)) };
}

/** The scroll top that brings row `row` into view, or null when it is in view. */
export function scrollForRow(row: number, scrollTop: number, visible: number): number | null {
  const top = GRID_MARGIN + row * CELL_H;
  const bottom = top + CELL_H;
  if (top < scrollTop) return Math.max(0, top - GRID_MARGIN);
  if (bottom > scrollTop + visible) return bottom + GRID_MARGIN - visible;
  return null;
}

/** Where a focus key goes from `at` (-1 for none: moves start at the first page), or null for other keys. */
export function focusTarget(key: string, at: number, count: number, cols: number): number | null {
  if (count === 0) return null;
  const from = at < 0 ? 0 : at;
  let to: number;
  switch (key) {
    case "ArrowLeft":
      to = from - 1;
      break;
    case "ArrowRight":
      to = from + 1;
      break;
    case "ArrowUp":
      to = from - cols;
      break;
    case "ArrowDown":
      to = from + cols;
      break;
    case "Home":
      to = 0;
      break;
    case "End":
      to = count - 1;
      break;
    default:
      return null;
  }
  return Math.min(count - 1, Math.max(0, to));
}
