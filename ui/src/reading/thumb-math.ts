// Layout of the thumbnail column: picture sizes, the tops of the thumbnails,
// which of them lie in the wanted band, and where the thumbnail keys go.

import { rotatedSize, type PageSize } from "../viewer/layout";

export const THUMB_WIDTH = 132;
export const THUMB_LABEL = 22;
export const THUMB_GAP = 10;
export const THUMB_TOP = 12;
export const THUMB_BAND = 400;
/** The height of one thumbnail row used for PageUp and PageDown. */
export const THUMB_STEP = 164;

/** Picture height of a page at the panel's rotation: between 8 and three widths. */
export function thumbHeight(size: PageSize, rotation: number): number {
  const [w, h] = rotatedSize(size, rotation);
  if (!(w > 0) || !(h > 0)) return THUMB_WIDTH;
  return Math.min(3 * THUMB_WIDTH, Math.max(8, Math.round((THUMB_WIDTH * h) / w)));
}

export interface ThumbColumn {
  tops: number[];
  heights: number[];
  height: number;
}

export function layoutThumbs(sizes: readonly PageSize[], rotation: number): ThumbColumn {
  const tops: number[] = [];
  const heights: number[] = [];
  let y = THUMB_TOP;
  for (const size of sizes) {
    const h = thumbHeight(size, rotation);
    tops.push(y);
    heights.push(h);
    y += h + THUMB_LABEL + THUMB_GAP;
  }
  return { tops, heights, height: sizes.length === 0 ? 0 : y };
}

/** [first, last] of the thumbnails that touch the band [top, bottom), or null. */
export function thumbsInBand(col: ThumbColumn, top: number, bottom: number): [number, number] | null {
  const n = col.tops.length;
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (col.tops[mid]! + col.heights[mid]! + THUMB_LABEL < top) lo = mid + 1;
    else hi = mid;
  }
  if (lo >= n || col.tops[lo]! >= bottom) return null;
  let last = lo;
  while (last + 1 < n && col.tops[last + 1]! < bottom) last++;
  return [lo, last];
}

/** The scroll top that centres a thumbnail with its label in the area. */
export function centredScrollTop(col: ThumbColumn, page: number, areaHeight: number): number {
  return Math.max(0, col.tops[page]! - (areaHeight - (col.heights[page]! + THUMB_LABEL)) / 2);
}

/** The page a thumbnail key goes to, or null for a key the panel leaves alone. */
export function thumbKeyTarget(key: string, current: number, pageCount: number, areaHeight: number): number | null {
  const i = Math.max(0, current);
  const jump = Math.max(1, Math.floor(areaHeight / THUMB_STEP));
  let target: number;
  switch (key) {
    case "Enter":
    case " ":
      target = i;
      break;
    case "ArrowDown":
    case "ArrowRight":
      target = i + 1;
      break;
    case "ArrowUp":
    case "ArrowLeft":
      target = i - 1;
      break;
    case "PageDown":
      target = i + jump;
      break;
    case "PageUp":
      target = i - jump;
      break;
    case "Home":
      target = 0;
      break;
    case "End":
      target = pageCount - 1;
      break;
    default:
      return null;
  }
  return Math.min(Math.max(0, target), Math.max(0, pageCount - 1));
}
