// The organizer's model as pure values: the page list and its edits, the
// undo history of lists, and the export spec a list turns into. Every edit
// returns a new list; a list the history holds is never changed.

import type { RefusedPages } from "../client/command";
import type { ExportSpec } from "../client/types";
import { fileNameOf, samePath } from "../shared/text";

/** One page of the new document. */
export interface OrganizerItem {
  readonly key: number;
  readonly source: number;
  readonly page: number;
  /** Quarter turns clockwise added to the page, 0 to 3. */
  readonly turn: number;
}

export type Items = readonly OrganizerItem[];

/** Earlier lists kept for undo; the 201st edit forgets the oldest. */
export const HISTORY_LIMIT = 200;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Positions of the items with one of the keys, in list order. */
export function positionsOf(items: Items, keys: ReadonlySet<number>): number[] {
  const out: number[] = [];
  items.forEach((it, i) => {
    if (keys.has(it.key)) out.push(i);
  });
  return out;
}

/** The items with those keys moved as one block before position `gap` (0..n). */
export function moveItemsTo(items: Items, keys: ReadonlySet<number>, gap: number): OrganizerItem[] {
  const at = clamp(Math.trunc(gap), 0, items.length);
  if (!items.some((it) => keys.has(it.key))) return [...items];
  const before = items.slice(0, at).filter((it) => !keys.has(it.key));
  const moved = items.filter((it) => keys.has(it.key));
  const after = items.slice(at).filter((it) => !keys.has(it.key));
  return [...before, ...moved, ...after];
}

/**
 * One step left (-1) or right (+1): the moved items gather just before the
 * page that preceded the first of them, or just after the one that followed
 * the last of them.
 */
export function moveItemsBy(items: Items, keys: ReadonlySet<number>, step: -1 | 1): OrganizerItem[] {
  const at = positionsOf(items, keys);
  if (at.length === 0) return [...items];
  if (step < 0) {
    const first = at[0]!;
    return first === 0 ? [...items] : moveItemsTo(items, keys, first - 1);
  }
  const last = at[at.length - 1]!;
  return last === items.length - 1 ? [...items] : moveItemsTo(items, keys, last + 2);
}

export function removeItems(items: Items, keys: ReadonlySet<number>): OrganizerItem[] {
  return items.filter((it) => !keys.has(it.key));
}

export function turnItems(items: Items, keys: ReadonlySet<number>, step: number): OrganizerItem[] {
  return items.map((it) => (keys.has(it.key) ? { ...it, turn: (((it.turn + step) % 4) + 4) % 4 } : it));
}

export function insertItems(items: Items, index: number, added: Items): OrganizerItem[] {
  const at = clamp(Math.trunc(index), 0, items.length);
  return [...items.slice(0, at), ...added, ...items.slice(at)];
}

/** Consecutive slices of `size` items (at least 1), the last possibly shorter. */
export function chunkItems(items: Items, size: number): OrganizerItem[][] {
  const n = Math.max(1, Math.floor(size) || 1);
  const out: OrganizerItem[][] = [];
  for (let i = 0; i < items.length; i += n) out.push(items.slice(i, i + n));
  return out;
}

/** Groups that each start at the first item or at an item with one of the keys. */
export function splitAtItems(items: Items, keys: ReadonlySet<number>): OrganizerItem[][] {
  const out: OrganizerItem[][] = [];
  let group: OrganizerItem[] = [];
  for (const it of items) {
    if (keys.has(it.key) && group.length > 0) {
      out.push(group);
      group = [];
    }
    group.push(it);
  }
  if (group.length > 0) out.push(group);
  return out;
}

/** 0-based positions as 1-based numbers with runs joined: [0, 1, 2, 4] gives "1-3, 5". */
export function pageListText(positions: readonly number[]): string {
  const sorted = [...new Set(positions)].sort((a, b) => a - b);
  const parts: string[] = [];
  for (let i = 0; i < sorted.length;) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j]! + 1) j++;
    const a = sorted[i]! + 1;
    const b = sorted[j]! + 1;
    parts.push(a === b ? String(a) : `${a}-${b}`);
    i = j + 1;
  }
  return parts.join(", ");
}

/**
 * The pages a refused save of `written` names, placed where `shown` lists
 * them (each found by its key), their runs formed anew; a refusal naming
 * only `page` stays that.
 */
export function refusalInList(refused: RefusedPages, written: Items, shown: Items): RefusedPages {
  const at = new Map(shown.map((it, i) => [it.key, i] as const));
  const runs: [number, number][] = refused.pages?.length
    ? refused.pages
    : refused.page !== undefined
      ? [[refused.page, refused.page]]
      : [];
  const positions: number[] = [];
  let carried = 0;
  for (const [first, last] of runs)
    for (let p = Math.max(0, first); p <= last && p < written.length; p++) {
      carried++;
      const i = at.get(written[p]!.key);
      if (i !== undefined) positions.push(i);
    }
  if (positions.length === 0) return {};
  positions.sort((a, b) => a - b);
  if (!refused.pages?.length) return { page: positions[0]! };
  const pages: [number, number][] = [];
  for (const p of positions) {
    const run = pages[pages.length - 1];
    if (run && run[1] + 1 === p) run[1] = p;
    else pages.push([p, p]);
  }
  const more = Math.max(0, (refused.pages_named ?? carried) - carried);
  return { page: positions[0]!, pages, pages_named: positions.length + more, others_save: refused.others_save };
}

export function sameItems(a: Items, b: Items): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i]!.key !== b[i]!.key || a[i]!.turn !== b[i]!.turn) return false;
  }
  return true;
}

/** All positions from a to b, both included, in either order. */
export function rangeKeys(items: Items, from: number, to: number): Set<number> {
  const a = Math.min(from, to);
  const b = Math.max(from, to);
  const out = new Set<number>();
  for (let i = Math.max(0, a); i <= Math.min(items.length - 1, b); i++) out.add(items[i]!.key);
  return out;
}

/** The history of item lists: `now` is the list shown. */
export class UndoHistory {
  readonly past: Items[] = [];
  readonly future: Items[] = [];

  constructor(public now: Items) {}

  push(list: Items): boolean {
    if (sameItems(list, this.now)) return false;
    this.past.push(this.now);
    if (this.past.length > HISTORY_LIMIT) this.past.shift();
    this.now = list;
    this.future.length = 0;
    return true;
  }

  get canUndo(): boolean {
    return this.past.length > 0;
  }

  get canRedo(): boolean {
    return this.future.length > 0;
  }

  undo(): boolean {
    const prev = this.past.pop();
    if (prev === undefined) return false;
    this.future.push(this.now);
    this.now = prev;
    return true;
  }

  redo(): boolean {
    const next = this.future.pop();
    if (next === undefined) return false;
    this.past.push(this.now);
    this.now = next;
    return true;
  }
}

/** What the spec needs of a source file. */
export interface SpecSource {
  path: string;
  password: string | null;
}

/**
 * The export spec of a list: the sources its items use plus source 0, in
 * source order and numbered anew from 0, each page with its turn, the
 * protection kept.
 */
export function specOf(sources: readonly SpecSource[], items: Items): ExportSpec {
  const used = new Set<number>([0]);
  for (const it of items) used.add(it.source);
  const order = [...used].filter((s) => s >= 0 && s < sources.length).sort((a, b) => a - b);
  const number = new Map<number, number>();
  order.forEach((s, i) => number.set(s, i));
  return {
    sources: order.map((s) => ({ path: sources[s]!.path, password: sources[s]!.password })),
    pages: items.map((it) => ({ source: number.get(it.source) ?? 0, page: it.page, turn: it.turn })),
    security: { mode: "keep" },
  };
}

/** Whether a spec takes pages from this file. */
export function specUses(spec: ExportSpec, path: string): boolean {
  return spec.sources.some((s) => samePath(s.path, path));
}

/** The file name to show for a document: its own, else its path's last part. */
export function shownName(fileName: string | null | undefined, path: string): string {
  return fileName ? fileName : fileNameOf(path);
}

/** The split field's value: a whole number from 1 to n - 1, else null. */
export function parseSplitEvery(text: string, pageCount: number): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const v = Number(t);
  return v >= 1 && v <= pageCount - 1 ? v : null;
}

/** The split field's first value: half the pages, rounded up, within 1..n-1. */
export function splitEveryDefault(pageCount: number): number {
  return Math.max(1, Math.min(pageCount - 1, Math.ceil(pageCount / 2)));
}

/** "{stem} (part {i} of {d}).pdf" */
export function partName(stem: string, i: number, d: number): string {
  return `${stem} (part ${i} of ${d}).pdf`;
}

/** "{n} page" / "{n} pages", then the selection and whether it is saved. */
export function statusText(n: number, selected: number, dirty: boolean): string {
  let text = n === 1 ? "1 page" : `${n} pages`;
  if (selected > 0) text += ` \u00b7 ${selected} selected`;
  if (dirty) text += " \u00b7 not saved";
  return text;
}
