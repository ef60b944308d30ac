// Sizes of the page images the view asks for: one base image per page capped
// in pixels and side length, plus full-resolution tiles over the visible part
// when the base had to be reduced. Also the page-wide render id counter shared
// by every component that asks for page images.

import { IMAGE_SIDE_LIMIT, type PageBox } from "./layout";

export const BASE_IMAGE_MAX_PIXELS = 4_000_000;
export const TILE_SIZE = 1024;

export interface BaseSize {
  w: number;
  h: number;
  reduced: boolean;
}

export interface TileRect {
  col: number;
  row: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

let renderIdCounter = Math.floor(Math.random() * 2 ** 40);

/** A fresh render id; ids are unique for the whole run of the page. */
export function nextRenderId(): number {
  renderIdCounter += 1;
  return renderIdCounter;
}

export function baseImageSize(box: Pick<PageBox, "pxW" | "pxH">): BaseSize {
  const { pxW, pxH } = box;
  const factor = Math.min(
    1,
    Math.sqrt(BASE_IMAGE_MAX_PIXELS / (pxW * pxH)),
    IMAGE_SIDE_LIMIT / pxW,
    IMAGE_SIDE_LIMIT / pxH,
  );
  if (factor >= 1) return { w: pxW, h: pxH, reduced: false };
  return {
    w: Math.max(1, Math.floor(pxW * factor)),
    h: Math.max(1, Math.floor(pxH * factor)),
    reduced: true,
  };
}

/**
 * The tiles of a page's full-resolution bitmap that cover the part of the page
 * inside the content rectangle x0..x1, y0..y1 (CSS pixels), row by row.
 */
export function tileGrid(box: PageBox, dpr: number, x0: number, y0: number, x1: number, y1: number): TileRect[] {
  const left = Math.max(x0, box.x);
  const right = Math.min(x1, box.x + box.w);
  const top = Math.max(y0, box.y);
  const bottom = Math.min(y1, box.y + box.h);
  if (right <= left || bottom <= top) return [];
  const lastCol = Math.ceil(box.pxW / TILE_SIZE) - 1;
  const lastRow = Math.ceil(box.pxH / TILE_SIZE) - 1;
  const c0 = Math.max(0, Math.floor(((left - box.x) * dpr) / TILE_SIZE));
  const c1 = Math.min(lastCol, Math.floor(((right - box.x) * dpr - 0.000001) / TILE_SIZE));
  const r0 = Math.max(0, Math.floor(((top - box.y) * dpr) / TILE_SIZE));
  const r1 = Math.min(lastRow, Math.floor(((bottom - box.y) * dpr - 0.000001) / TILE_SIZE));
  const tiles: TileRect[] = [];
  for (let row = r0; row <= r1; row++) {
    for (let col = c0; col <= c1; col++) {
      const x = col * TILE_SIZE;
      const y = row * TILE_SIZE;
      tiles.push({
        col,
        row,
        x,
        y,
        width: Math.min(TILE_SIZE, box.pxW - x),
        height: Math.min(TILE_SIZE, box.pxH - y),
      });
    }
  }
  return tiles;
}
