// One open document tab and the pure rules around tabs and drops.

import type { DocInfo, FileStamp } from "../client/types";
import { fileNameOf } from "../shared/text";
import type { ViewState } from "../viewer/types";

export const MAX_TABS = 30;

export interface DocTab {
  id: number;
  path: string;
  info: DocInfo;
  password: string | null;
  view: ViewState | null;
  stamp: FileStamp | null;
  seen: FileStamp | null;
  failed: FileStamp | null;
  missing: boolean;
  checking: boolean;
  reopening: boolean;
  sigs: unknown[] | null;
  sigDoc: number;
  sigHidden: boolean;
  el: HTMLElement;
}

export function tabName(info: DocInfo, path: string): string {
  return info.file_name ? info.file_name : fileNameOf(path);
}

export function windowTitle(name: string | null): string {
  return name === null ? "Vellora" : `${name} \u2014 Vellora`;
}

/** "“name” opens when you are done here." or "{n} files open when you are done here." */
export function deferredText(paths: readonly string[]): string {
  if (paths.length === 1) return `\u201c${fileNameOf(paths[0] ?? "")}\u201d opens when you are done here.`;
  return `${paths.length} files open when you are done here.`;
}

/** Which dropped paths to open, and how many were skipped as not PDFs. */
export function sortDrop(paths: readonly string[]): { open: string[]; skipped: number } {
  const pdfs = paths.filter((p) => p.toLowerCase().endsWith(".pdf"));
  if (pdfs.length === 0) return { open: [...paths], skipped: 0 };
  return { open: pdfs, skipped: paths.length - pdfs.length };
}

export function skippedText(n: number): string {
  return n === 1 ? "Skipped 1 file that is not a PDF." : `Skipped ${n} files that are not PDFs.`;
}
