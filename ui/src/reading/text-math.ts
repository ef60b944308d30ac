// Pure geometry and text of a page's characters: the caret nearest a point,
// the character under a point, the highlight pieces of a run of characters,
// words, and the text of a run. Boxes are four numbers per character slot
// (x0, y0, x1, y1 in page points, top-left origin); a box with no extent
// marks a slot the text engine made up (spaces, line breaks between pieces),
// which is copied but never hit or highlighted.

import type { PageRect } from "../viewer/layout";

export interface TextCaret {
  page: number;
  /** The slot after the position: 0 before the first, the slot count after the last. */
  caret: number;
}

export interface CachedText {
  codes: number[];
  boxes: Float32Array;
}

export function compareCarets(a: TextCaret, b: TextCaret): number {
  return a.page !== b.page ? a.page - b.page : a.caret - b.caret;
}

function boxOf(boxes: ArrayLike<number>, i: number): [number, number, number, number] | null {
  const x0 = boxes[i * 4]!;
  const y0 = boxes[i * 4 + 1]!;
  const x1 = boxes[i * 4 + 2]!;
  const y1 = boxes[i * 4 + 3]!;
  return x1 > x0 && y1 > y0 ? [x0, y0, x1, y1] : null;
}

function gap(v: number, lo: number, hi: number): number {
  return v < lo ? lo - v : v > hi ? v - hi : 0;
}

/** The caret nearest to a page point; vertical distance weighs four times. */
export function caretAt(boxes: ArrayLike<number>, x: number, y: number): number | null {
  const n = Math.floor(boxes.length / 4);
  let best = -1;
  let bestDistance = Infinity;
  for (let i = 0; i < n; i++) {
    const b = boxOf(boxes, i);
    if (!b) continue;
    const d = gap(x, b[0], b[2]) + 4 * gap(y, b[1], b[3]);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  if (best < 0) return null;
  const b = boxOf(boxes, best)!;
  return x > (b[0] + b[2]) / 2 ? best + 1 : best;
}

/** The first slot whose box holds the point (edges included), or -1. */
export function charIndexAt(boxes: ArrayLike<number>, x: number, y: number): number {
  const n = Math.floor(boxes.length / 4);
  for (let i = 0; i < n; i++) {
    const b = boxOf(boxes, i);
    if (b && x >= b[0] && x <= b[2] && y >= b[1] && y <= b[3]) return i;
  }
  return -1;
}

/** Highlight rectangles of slots from .. to - 1, merged into pieces of lines. */
export function selectionRects(boxes: ArrayLike<number>, from: number, to: number): PageRect[] {
  const out: PageRect[] = [];
  let piece: [number, number, number, number] | null = null;
  const n = Math.min(to, Math.floor(boxes.length / 4));
  for (let i = Math.max(0, from); i < n; i++) {
    const b = boxOf(boxes, i);
    if (!b) continue;
    if (piece) {
      const overlap = Math.min(piece[3], b[3]) - Math.max(piece[1], b[1]);
      const smaller = Math.min(piece[3] - piece[1], b[3] - b[1]);
      const height = b[3] - b[1];
      const step = b[0] - piece[2];
      if (overlap > smaller / 2 && step < 1.5 * height && step > -3 * height) {
        piece = [
          Math.min(piece[0], b[0]),
          Math.min(piece[1], b[1]),
          Math.max(piece[2], b[2]),
          Math.max(piece[3], b[3]),
        ];
        continue;
      }
      out.push(piece);
    }
    piece = [...b];
  }
  if (piece) out.push(piece);
  return out;
}

/** A Unicode letter, a Unicode number, or "_". */
export function isWordChar(code: number): boolean {
  if (code === 0x5f) return true;
  if (code <= 0 || code > 0x10ffff) return false;
  return /[\p{L}\p{N}]/u.test(String.fromCodePoint(code));
}

function wordSlot(codes: readonly number[], i: number): boolean {
  const c = codes[i]!;
  if (c !== 0) return isWordChar(c);
  for (let j = i - 1; j >= 0; j--) if (codes[j] !== 0) return isWordChar(codes[j]!);
  return false;
}

/** [start, end) of the word around a slot; a slot outside any word is its own span. */
export function wordAt(codes: readonly number[], index: number): [number, number] {
  if (index < 0 || index >= codes.length || !wordSlot(codes, index)) return [index, index + 1];
  let start = index;
  let end = index + 1;
  while (start > 0 && wordSlot(codes, start - 1)) start--;
  while (end < codes.length && wordSlot(codes, end)) end++;
  return [start, end];
}

/** The characters of the non-zero codes of slots from .. to - 1. */
export function textOfRange(text: { codes: readonly number[] }, from = 0, to = text.codes.length): string {
  let out = "";
  for (let i = Math.max(0, from); i < Math.min(to, text.codes.length); i++) {
    const c = text.codes[i]!;
    if (c > 0 && c <= 0x10ffff) out += String.fromCodePoint(c);
  }
  return out;
}

