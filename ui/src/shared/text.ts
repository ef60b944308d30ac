// Pure text and path helpers shared by several screens: page lists, sizes,
// dates, progress lines, paper names and path/stamp comparisons. Nothing here
// touches the page's elements or the back end.

/** A file's modification time and size as `file_stamp` reports it. */
export interface FileStamp {
  modified_ms: number;
  size: number;
}

/** Progress of a long task as `task_progress` reports it. */
export interface TaskProgress {
  /** A stage name, or its number in the order starting, checking, images, recognizing, saving. */
  stage: string | number;
  done: number;
  total: number;
}

/** Whole number with comma digit grouping (1234567 -> "1,234,567"). */
export function groupDigits(n: number): string {
  const negative = n < 0;
  const digits = String(Math.abs(Math.round(n)));
  let out = "";
  for (let i = 0; i < digits.length; i++) {
    if (i > 0 && (digits.length - i) % 3 === 0) out += ",";
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

const RANGE_PART = /^(\d+)?\s*(?:([-\u2013])\s*(\d+)?)?$/;

/**
 * Reads a page list such as "1-3, 5, 8-" into 0-based page indices in the
 * order written, each page once. Null when the text is not a valid list.
 */
export function parsePageRanges(text: string, pageCount: number): number[] | null {
  const parts = text
    .split(/[,;]/)
    .map((p) => p.trim())
    .filter((p) => p.length > 0);
  if (parts.length === 0 || pageCount < 1) return null;
  const seen = new Set<number>();
  const out: number[] = [];
  const add = (page: number) => {
    if (!seen.has(page)) {
      seen.add(page);
      out.push(page - 1);
    }
  };
  for (const part of parts) {
    const m = RANGE_PART.exec(part);
    if (!m) return null;
    const [, first, dash, second] = m;
    if (first === undefined && second === undefined) return null;
    const a = first !== undefined ? Number(first) : 1;
    const b = dash === undefined ? a : second !== undefined ? Number(second) : pageCount;
    if (a < 1 || a > pageCount || b < 1 || b > pageCount) return null;
    if (a <= b) for (let p = a; p <= b; p++) add(p);
    else for (let p = a; p >= b; p--) add(p);
  }
  return out;
}

const PDF_DATE =
  /^\s*(?:D:)?(\d{4})(?:(\d{2})(?:(\d{2})(?:(\d{2})(?:(\d{2})(\d{2})?)?)?)?)?\s*(?:([Zz+-])\s*(?:(\d{2})'?)?(?:(\d{2})'?)?)?\s*$/;

function daysInMonth(year: number, month: number): number {
  if (month === 2) {
    const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
    return leap ? 29 : 28;
  }
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/** Reads a PDF date text ("D:20240229123000+01'00'"); null when it is not one. */
export function parsePdfDate(text: string): Date | null {
  const m = PDF_DATE.exec(text);
  if (!m) return null;
  const num = (s: string | undefined, dflt: number) => (s === undefined ? dflt : Number(s));
  const year = num(m[1], 0);
  const month = num(m[2], 1);
  const day = num(m[3], 1);
  const hour = num(m[4], 0);
  const minute = num(m[5], 0);
  const second = num(m[6], 0);
  if (month < 1 || month > 12) return null;
  if (day < 1 || day > daysInMonth(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  const zone = m[7];
  const zoneHours = num(m[8], 0);
  const zoneMinutes = num(m[9], 0);
  if (zoneHours > 23 || zoneMinutes > 59) return null;
  if (zone === undefined) {
    const d = new Date(2000, 0, 1, 0, 0, 0, 0);
    // setFullYear keeps years below 100 as written instead of 19xx.
    d.setFullYear(year, month - 1, day);
    d.setHours(hour, minute, second, 0);
    return d;
  }
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, second, 0);
  let offset = 0;
  if (zone === "+" || zone === "-") offset = (zoneHours * 60 + zoneMinutes) * (zone === "+" ? 1 : -1);
  return new Date(d.getTime() - offset * 60_000);
}

/** A PDF date as a local long date and short time; the raw text when it does not parse. */
export function formatPdfDate(text: string | null | undefined): string | null {
  if (text === null || text === undefined || text.trim() === "") return null;
  const d = parsePdfDate(text);
  if (!d) return text.trim();
  return d.toLocaleString(undefined, { dateStyle: "long", timeStyle: "short" });
}

const SIZE_UNITS = ["KB", "MB", "GB", "TB"];

export function sizeText(bytes: number): string {
  if (bytes < 1024) return groupDigits(bytes) + (bytes === 1 ? " byte" : " bytes");
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1023.5 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  let shown: string;
  if (value >= 100) shown = String(Math.round(value));
  else {
    shown = value.toFixed(1);
    if (shown.endsWith(".0")) shown = shown.slice(0, -2);
  }
  return shown + " " + SIZE_UNITS[unit];
}

export function sizeTextLong(bytes: number): string {
  if (bytes < 1024) return sizeText(bytes);
  return `${sizeText(bytes)} (${groupDigits(bytes)} bytes)`;
}

export function percentSmaller(before: number, after: number): number {
  if (!(before > 0) || !(after < before)) return 0;
  return Math.min(99, Math.floor((1 - after / before) * 100));
}

const STAGE_NAMES = ["starting", "checking", "images", "recognizing", "saving"];

export function progressText(p: TaskProgress | null | undefined): string {
  if (!p) return "Starting\u2026";
  const total = p.total > 0 ? p.total : 0;
  const stage = typeof p.stage === "number" ? STAGE_NAMES[p.stage] : p.stage;
  switch (stage) {
    case "checking":
      return total
        ? `Looking for scanned pages\u2026 ${groupDigits(p.done)} of ${groupDigits(total)}`
        : "Looking for scanned pages\u2026";
    case "images":
      return total
        ? `Making images smaller\u2026 ${groupDigits(p.done)} of ${groupDigits(total)}`
        : "Looking at the images\u2026";
    case "recognizing":
      return total
        ? `Recognizing text\u2026 page ${groupDigits(Math.min(p.done + 1, total))} of ${groupDigits(total)}`
        : "Recognizing text\u2026";
    case "saving":
      return "Saving and checking the new file\u2026";
    default:
      return "Reading the document\u2026";
  }
}

const PAPERS: ReadonlyArray<readonly [string, number, number]> = [
  ["A3", 297, 420],
  ["A4", 210, 297],
  ["A5", 148, 210],
  ["B4", 250, 353],
  ["B5", 176, 250],
  ["Letter", 215.9, 279.4],
  ["Legal", 215.9, 355.6],
  ["Tabloid", 279.4, 431.8],
  ["Executive", 184.2, 266.7],
];

function trimmedFixed(v: number, decimals: number): string {
  let s = v.toFixed(decimals);
  if (s.includes(".")) s = s.replace(/0+$/, "").replace(/\.$/, "");
  return s;
}

/** "A4, 210 × 297 mm (8.27 × 11.69 in)" for a page size in points. */
export function pageSizeText(size: readonly [number, number]): string {
  const [wPt, hPt] = size;
  const wMm = (wPt / 72) * 25.4;
  const hMm = (hPt / 72) * 25.4;
  const near = (a: number, b: number) => Math.abs(a - b) <= 1.5;
  let prefix = "";
  for (const [name, pw, ph] of PAPERS) {
    if (near(wMm, pw) && near(hMm, ph)) {
      prefix = `${name}, `;
      break;
    }
    if (near(wMm, ph) && near(hMm, pw)) {
      prefix = `${name} landscape, `;
      break;
    }
  }
  return (
    `${prefix}${trimmedFixed(wMm, 1)} \u00d7 ${trimmedFixed(hMm, 1)} mm ` +
    `(${trimmedFixed(wPt / 72, 2)} \u00d7 ${trimmedFixed(hPt / 72, 2)} in)`
  );
}

export function allSameSize(sizes: ReadonlyArray<readonly [number, number]>): boolean {
  const first = sizes[0];
  if (!first) return true;
  return sizes.every((s) => Math.abs(s[0] - first[0]) <= 0.5 && Math.abs(s[1] - first[1]) <= 0.5);
}

function isWindowsPath(p: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(p) || p.startsWith("\\\\");
}

function windowsKey(p: string): string {
  return p.replace(/\//g, "\\").replace(/\\+$/, "").toLowerCase();
}

/**
 * Whether two paths name the same file. Only drive-letter and UNC paths are
 * compared loosely; other paths are case-sensitive and compared exactly.
 */
export function samePath(a: string, b: string): boolean {
  if (isWindowsPath(a) || isWindowsPath(b)) return windowsKey(a) === windowsKey(b);
  return a === b;
}

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
}

export function folderOf(path: string): string {
  const i = lastSeparator(path);
  if (i < 0) return "";
  if (i === 0) return path.slice(0, 1);
  if (i === 2 && /^[A-Za-z]:/.test(path)) return path.slice(0, 3);
  return path.slice(0, i);
}

export function fileNameOf(path: string): string {
  return path.slice(lastSeparator(path) + 1);
}

export function sameStamp(a: FileStamp | null | undefined, b: FileStamp | null | undefined): boolean {
  return !!a && !!b && a.modified_ms === b.modified_ms && a.size === b.size;
}

export function joinWithAnd(words: readonly string[]): string {
  if (words.length === 0) return "";
  if (words.length === 1) return words[0] ?? "";
  return words.slice(0, -1).join(", ") + " and " + words[words.length - 1];
}

/**
 * The first `count` characters (Unicode scalar values) of a text, a lone
 * surrogate read as U+FFFD: a cut by UTF-16 units splits a character written
 * as a surrogate pair, and the half left over makes the text's JSON one that
 * the back end refuses.
 */
export function firstChars(text: string, count: number): string {
  let out = "";
  let n = 0;
  for (const c of text) {
    if (n >= count) break;
    const unit = c.charCodeAt(0);
    out += c.length === 1 && unit >= 0xd800 && unit <= 0xdfff ? "\ufffd" : c;
    n++;
  }
  return out;
}
