// Geometry of the signature box: the box a drag, a click or Enter gives, in
// points of the unrotated page (origin top-left, y downwards), and where it
// shows on screen at the view's rotation. Pure functions, no state.

import {
  boxPointToPage,
  pageRectToBox,
  type BoxRect,
  type PageBox,
  type PageRect,
  type PageSize,
} from "../viewer/layout";

export const MIN_BOX_WIDTH = 36;
export const MIN_BOX_HEIGHT = 18;
export const BOX_WIDTH = 180;
export const BOX_HEIGHT = 54;
/** Share of the page a default box may take at most, in each direction. */
export const BOX_PAGE_SHARE = 0.9;
/** Assumed when a page's size is not known. */
export const FALLBACK_PAGE: PageSize = [612, 792];

export type BoxRectPt = [number, number, number, number];

export interface SignatureBox {
  page: number;
  rect: BoxRectPt;
}

function usableSize(size: PageSize | null | undefined): PageSize {
  if (!size || !(size[0] > 0) || !(size[1] > 0)) return FALLBACK_PAGE;
  return size;
}

/** The default box centred on (cx, cy), moved inside the page. */
export function defaultBox(size: PageSize | null | undefined, cx: number, cy: number): BoxRectPt {
  const [pw, ph] = usableSize(size);
  const w = Math.min(BOX_WIDTH, BOX_PAGE_SHARE * pw);
  const h = Math.min(BOX_HEIGHT, BOX_PAGE_SHARE * ph);
  const x0 = Math.min(Math.max(cx - w / 2, 0), pw - w);
  const y0 = Math.min(Math.max(cy - h / 2, 0), ph - h);
  return [x0, y0, x0 + w, y0 + h];
}

/** The default box in the middle of a page (Enter while placing). */
export function middleBox(size: PageSize | null | undefined): BoxRectPt {
  const [pw, ph] = usableSize(size);
  return defaultBox(size, pw / 2, ph / 2);
}

/** The rectangle spanned by two points, smallest corner first. */
export function spanBox(ax: number, ay: number, bx: number, by: number): BoxRectPt {
  return [Math.min(ax, bx), Math.min(ay, by), Math.max(ax, bx), Math.max(ay, by)];
}

/** A point kept inside the page's edges. */
export function clampToPage(x: number, y: number, size: PageSize | null | undefined): [number, number] {
  const [pw, ph] = usableSize(size);
  return [Math.min(Math.max(x, 0), pw), Math.min(Math.max(y, 0), ph)];
}

/** The answer at release: the drawn box when it is big enough, else the default box on the press point. */
export function releasedBox(
  start: { x: number; y: number },
  drawn: BoxRectPt | null,
  size: PageSize | null | undefined,
): BoxRectPt {
  if (drawn && drawn[2] - drawn[0] >= MIN_BOX_WIDTH && drawn[3] - drawn[1] >= MIN_BOX_HEIGHT) return drawn;
  return defaultBox(size, start.x, start.y);
}

/**
 * The box a drag across a page box draws, from two points in the page box's
 * own pixels (as the screen shows it, rotated), the end point kept inside.
 */
export function dragBox(
  from: { x: number; y: number },
  to: { x: number; y: number },
  size: PageSize,
  rotation: number,
  box: PageBox,
): BoxRectPt {
  const [ax, ay] = boxPointToPage(from.x, from.y, size, rotation, box);
  const [bx0, by0] = boxPointToPage(to.x, to.y, size, rotation, box);
  const [bx, by] = clampToPage(bx0, by0, size);
  return spanBox(ax, ay, bx, by);
}

/** Where a box shows inside its page box at the view's rotation. */
export function boxOnScreen(rect: PageRect, size: PageSize, rotation: number, box: PageBox): BoxRect {
  return pageRectToBox(rect, size, rotation, box);
}
