// Geometry of the page view: the single-column layout of a document's pages
// for a zoom, rotation and device-pixel ratio; which pages a scrolled window
// shows; page <-> screen coordinate transforms; and every zoom rule with the
// text forms the toolbar shows. Pure functions, no state.

export type PageSize = readonly [number, number];
export type Rotation = 0 | 90 | 180 | 270;
export type ZoomMode = "fit-width" | "fit-page" | "custom";
/** x0, y0, x1, y1 in points of the unrotated page, origin top-left. */
export type PageRect = readonly [number, number, number, number];

export interface PageBox {
  x: number;
  y: number;
  w: number;
  h: number;
  pxW: number;
  pxH: number;
}

export interface PageLayout {
  pages: PageBox[];
  width: number;
  height: number;
  scale: number;
  dpr: number;
  rotation: Rotation;
}

export interface AnchorPoint {
  page: number;
  fx: number;
  fy: number;
}

export const SIDE_MARGIN = 16;
export const TOP_MARGIN = 12;
export const BOTTOM_MARGIN = 12;
export const PAGE_GAP = 12;
export const CSS_PX_PER_PT = 96 / 72;
export const MIN_ZOOM = 0.1;
export const MAX_ZOOM = 16;
export const CONTENT_HEIGHT_CAP = 30_000_000;
export const PAGE_SIDE_CAP = 190_000;
export const IMAGE_SIDE_LIMIT = 8192;
const EPS = 0.000001;

export const ZOOM_STEPS: readonly number[] = [
  0.1, 0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 6, 8, 12, 16,
];

export function rotatedSize(size: PageSize, rotation: number): [number, number] {
  return rotation === 90 || rotation === 270 ? [size[1], size[0]] : [size[0], size[1]];
}

export function layoutPages(
  sizes: readonly PageSize[],
  rotation: Rotation,
  scale: number,
  dpr: number,
  viewportWidth: number,
): PageLayout {
  const snap = (v: number) => Math.round(v * dpr) / dpr;
  const pages: PageBox[] = sizes.map((size) => {
    const [w, h] = rotatedSize(size, rotation);
    const pxW = Math.max(1, Math.round(w * scale * dpr));
    const pxH = Math.max(1, Math.round(h * scale * dpr));
    return { x: 0, y: 0, w: pxW / dpr, h: pxH / dpr, pxW, pxH };
  });
  let widest = 0;
  for (const p of pages) widest = Math.max(widest, p.w);
  const width = Math.max(viewportWidth, widest + 2 * SIDE_MARGIN);
  let y = TOP_MARGIN;
  for (const p of pages) {
    p.x = snap(Math.max(SIDE_MARGIN, (width - p.w) / 2));
    p.y = snap(y);
    y += p.h + PAGE_GAP;
  }
  // The running y already holds the gap below the last page, the bottom margin.
  const height = pages.length === 0 ? 0 : y;
  return { pages, width, height, scale, dpr, rotation };
}

export function maxZoomFor(sizes: readonly PageSize[], rotation: number, dpr = 1): number {
  let sum = 0;
  let largestSide = 0;
  for (const s of sizes) {
    sum += rotatedSize(s, rotation)[1];
    largestSide = Math.max(largestSide, s[0], s[1]);
  }
  if (sum <= 0) return MAX_ZOOM;
  const heightLimit =
    (CONTENT_HEIGHT_CAP - TOP_MARGIN - BOTTOM_MARGIN - PAGE_GAP * (sizes.length - 1)) / (sum * CSS_PX_PER_PT);
  const sideLimit = largestSide > 0 ? PAGE_SIDE_CAP / (largestSide * CSS_PX_PER_PT * Math.max(dpr, 0.5)) : MAX_ZOOM;
  return Math.max(MIN_ZOOM, Math.min(MAX_ZOOM, heightLimit, sideLimit));
}

export function clampZoom(zoom: number, upper = MAX_ZOOM): number {
  if (!Number.isFinite(zoom)) return 1;
  return Math.min(Math.max(zoom, MIN_ZOOM), upper);
}

export function fitWidthZoom(size: PageSize, rotation: number, viewportWidth: number): number {
  const [w] = rotatedSize(size, rotation);
  return Math.max(1, viewportWidth - 2 * SIDE_MARGIN) / (w * CSS_PX_PER_PT);
}

export function fitPageZoom(size: PageSize, rotation: number, viewportWidth: number, viewportHeight: number): number {
  const [, h] = rotatedSize(size, rotation);
  const byHeight = Math.max(1, viewportHeight - TOP_MARGIN - BOTTOM_MARGIN) / (h * CSS_PX_PER_PT);
  return Math.min(fitWidthZoom(size, rotation, viewportWidth), byHeight);
}

export function nextZoomStep(zoom: number, direction: number): number {
  if (direction > 0) {
    for (const s of ZOOM_STEPS) if (s > zoom + EPS) return s;
    return MAX_ZOOM;
  }
  for (let i = ZOOM_STEPS.length - 1; i >= 0; i--) {
    const s = ZOOM_STEPS[i]!;
    if (s < zoom - EPS) return s;
  }
  return MIN_ZOOM;
}

/** Factor a Ctrl+wheel movement applies to the zoom; deltaMode as in WheelEvent. */
export function wheelZoomFactor(delta: number, deltaMode: number, pageHeight: number): number {
  let px = delta;
  if (deltaMode === 1) px = delta * 33;
  else if (deltaMode === 2) px = delta * pageHeight;
  px = Math.max(-300, Math.min(300, px));
  return Math.exp(-px * 0.002);
}

/**
 * The scroll top a navigation key sends the view to, or null for a key that
 * does not scroll. `from` is where the previous key press sent the view when
 * that scroll has not shown yet (a press adds to it), else the scroll top;
 * `maxTop` the largest scroll top the content allows.
 */
export function keyScrollTop(
  key: string,
  shift: boolean,
  from: number,
  viewportHeight: number,
  maxTop: number,
): number | null {
  const screen = 0.9 * viewportHeight;
  let to: number;
  switch (key) {
    case "PageDown":
      to = from + screen;
      break;
    case "PageUp":
      to = from - screen;
      break;
    case " ":
    case "Spacebar":
      to = from + (shift ? -screen : screen);
      break;
    case "ArrowDown":
      to = from + 40;
      break;
    case "ArrowUp":
      to = from - 40;
      break;
    case "Home":
      to = 0;
      break;
    case "End":
      to = maxTop;
      break;
    default:
      return null;
  }
  return Math.min(Math.max(to, 0), Math.max(maxTop, 0));
}

export function findPageByY(pages: readonly PageBox[], y: number): number {
  if (pages.length === 0) return -1;
  let lo = 0;
  let hi = pages.length - 1;
  if (pages[hi]!.y + pages[hi]!.h < y) return hi;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const p = pages[mid]!;
    if (p.y + p.h >= y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export function pagesInRange(pages: readonly PageBox[], top: number, bottom: number): [number, number] | null {
  if (pages.length === 0 || bottom <= top) return null;
  let first = findPageByY(pages, top);
  while (first < pages.length && pages[first]!.y + pages[first]!.h <= top) first++;
  if (first >= pages.length || pages[first]!.y >= bottom) return null;
  let last = first;
  while (last + 1 < pages.length && pages[last + 1]!.y < bottom) last++;
  return [first, last];
}

export function mostVisiblePage(pages: readonly PageBox[], scrollTop: number, viewportHeight: number): number {
  if (pages.length === 0) return 0;
  const bottom = scrollTop + viewportHeight;
  const range = pagesInRange(pages, scrollTop, bottom);
  if (!range) return Math.min(Math.max(findPageByY(pages, scrollTop), 0), pages.length - 1);
  let best = range[0];
  let bestShown = -1;
  for (let i = range[0]; i <= range[1]; i++) {
    const p = pages[i]!;
    const shown = Math.min(p.y + p.h, bottom) - Math.max(p.y, scrollTop);
    if (bestShown < 0 || shown > bestShown + 0.5) {
      best = i;
      bestShown = shown;
    }
  }
  return best;
}

export function anchorAt(layout: PageLayout, x: number, y: number): AnchorPoint {
  if (layout.pages.length === 0) return { page: 0, fx: 0, fy: 0 };
  const page = Math.min(Math.max(findPageByY(layout.pages, y), 0), layout.pages.length - 1);
  const p = layout.pages[page]!;
  return { page, fx: (x - p.x) / p.w, fy: (y - p.y) / p.h };
}

export function anchorPosition(layout: PageLayout, a: AnchorPoint): [number, number] {
  if (layout.pages.length === 0) return [0, 0];
  const page = Math.min(Math.max(a.page, 0), layout.pages.length - 1);
  const p = layout.pages[page]!;
  return [p.x + a.fx * p.w, p.y + a.fy * p.h];
}

export function addRotation(rotation: number, quarterTurns: number): Rotation {
  return ((((rotation + quarterTurns * 90) % 360) + 360) % 360) as Rotation;
}

export function rotatePoint(x: number, y: number, w: number, h: number, rotation: number): [number, number] {
  switch (rotation) {
    case 90:
      return [h - y, x];
    case 180:
      return [w - x, h - y];
    case 270:
      return [y, w - x];
    default:
      return [x, y];
  }
}

export function unrotatePoint(u: number, v: number, w: number, h: number, rotation: number): [number, number] {
  switch (rotation) {
    case 90:
      return [v, h - u];
    case 180:
      return [w - u, h - v];
    case 270:
      return [w - v, u];
    default:
      return [u, v];
  }
}

export interface BoxRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function pageRectToBox(rect: PageRect, size: PageSize, rotation: number, box: PageBox): BoxRect {
  const [W, H] = size;
  const [ax, ay] = rotatePoint(rect[0], rect[1], W, H, rotation);
  const [bx, by] = rotatePoint(rect[2], rect[3], W, H, rotation);
  const [sw, sh] = rotatedSize(size, rotation);
  const kx = box.w / sw;
  const ky = box.h / sh;
  return {
    x: Math.min(ax, bx) * kx,
    y: Math.min(ay, by) * ky,
    w: Math.abs(bx - ax) * kx,
    h: Math.abs(by - ay) * ky,
  };
}

export function boxPointToPage(x: number, y: number, size: PageSize, rotation: number, box: PageBox): [number, number] {
  const [sw, sh] = rotatedSize(size, rotation);
  return unrotatePoint(x / (box.w / sw), y / (box.h / sh), size[0], size[1], rotation);
}

export function zoomText(zoom: number): string {
  const v = zoom * 100;
  return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + "%";
}

export function parseZoomText(text: string): number | null {
  const m = /^\s*(\d+(?:[.,]\d+)?)\s*%?\s*$/.exec(text);
  if (!m) return null;
  const value = Number(m[1]!.replace(",", ".")) / 100;
  return Number.isFinite(value) && value > 0 ? value : null;
}

export function parsePageNumber(text: string, pageCount: number): number | null {
  const m = /^\s*(\d+)\s*$/.exec(text);
  if (!m) return null;
  const n = Number(m[1]);
  return n >= 1 && n <= pageCount ? n - 1 : null;
}
