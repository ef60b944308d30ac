// Pure rules and texts of the document tools' dialogs: the new-password rule,
// the hidden-information groups, page-image and photo file names, and the
// summaries of compression and text recognition.

import type { DocPermissions } from "../client/types";
import { fileNameOf, groupDigits, joinWithAnd, percentSmaller, sizeText } from "../shared/text";

/** The back end takes at most this many bytes of UTF-8 in a new password. */
export const PASSWORD_MAX_BYTES = 127;
/** Pages saved as images in one run, and photos put in one PDF. */
export const IMAGE_PAGE_LIMIT = 500;
export const PHOTO_LIMIT = 500;

export interface PasswordProblem {
  text: string;
  /** The field that gets the focus. */
  focus: "first" | "second";
}

// The back end refuses C0 controls, DEL and the C1 controls; the same here,
// so no password the dialog lets through comes back as a failed write.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/** The first rule a new password breaks, or null when it may be used. */
export function passwordProblem(first: string, second: string): PasswordProblem | null {
  const focus = first !== "" && first !== second ? "second" : "first";
  if (first === "") return { text: "Type a password.", focus };
  if (first !== second) return { text: "The two passwords are not the same.", focus };
  if (new TextEncoder().encode(first).length > PASSWORD_MAX_BYTES) {
    return { text: "That password is too long (at most 127 bytes).", focus };
  }
  if (CONTROL.test(first)) return { text: "The password cannot contain control characters.", focus };
  return null;
}

/** What the owner forbids, for the remove-password notice: "printing", "copying", "changing pages". */
export function restrictionText(permissions: DocPermissions): string {
  const denied: string[] = [];
  if (!permissions.print) denied.push("printing");
  if (!permissions.copy) denied.push("copying");
  if (!permissions.organize) denied.push("changing pages");
  return denied.length === 0
    ? "The owner's restrictions stay: removing them needs the owner password."
    : `The owner's restrictions stay (${joinWithAnd(denied)} not allowed): removing them needs the owner password.`;
}

export interface HiddenCounts {
  info_entries: number;
  xmp_streams: number;
  private_data: number;
  scripts: number;
  auto_actions: number;
  attachments: number;
}

export interface HiddenGroup {
  id: "clean-metadata" | "clean-scripts" | "clean-attachments";
  key: "metadata" | "scripts" | "attachments";
  title: string;
  /** What was found, joined by ", "; empty when nothing was. */
  detail: string;
}

function counted(n: number, one: string, many: string): string | null {
  if (!(n > 0)) return null;
  return n === 1 ? `1 ${one}` : `${groupDigits(n)} ${many}`;
}

function numberOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** Reads the counts of `inspect_hidden`; a missing or odd member counts as 0. */
export function hiddenCounts(reply: unknown): HiddenCounts {
  const r = (typeof reply === "object" && reply !== null ? reply : {}) as Record<string, unknown>;
  return {
    info_entries: numberOf(r.info_entries),
    xmp_streams: numberOf(r.xmp_streams),
    private_data: numberOf(r.private_data),
    scripts: numberOf(r.scripts),
    auto_actions: numberOf(r.auto_actions),
    attachments: numberOf(r.attachments),
  };
}

export function hiddenGroups(c: HiddenCounts): HiddenGroup[] {
  const join = (parts: (string | null)[]) => parts.filter((p): p is string => p !== null).join(", ");
  return [
    {
      id: "clean-metadata",
      key: "metadata",
      title: "Document information and metadata",
      detail: join([
        counted(c.info_entries, "information entry", "information entries"),
        c.xmp_streams > 0 ? "XMP metadata" : null,
        counted(c.private_data, "private data item", "private data items"),
      ]),
    },
    {
      id: "clean-scripts",
      key: "scripts",
      title: "Scripts and automatic actions",
      detail: join([
        counted(c.scripts, "script", "scripts"),
        counted(c.auto_actions, "automatic action", "automatic actions"),
      ]),
    },
    {
      id: "clean-attachments",
      key: "attachments",
      title: "Attached files",
      detail: join([counted(c.attachments, "file", "files")]),
    },
  ];
}

/** "{stem} - page {number}.{ext}", the number padded to as many digits as the page count has. */
export function pageImageName(stem: string, page: number, pageCount: number, ext: string): string {
  const number = String(page + 1).padStart(String(pageCount).length, "0");
  return `${stem} - page ${number}.${ext}`;
}

export function invalidRangeText(pageCount: number): string {
  return `Enter pages like 1-5, 8. This document has ${groupDigits(pageCount)} ${pageCount === 1 ? "page" : "pages"}.`;
}

// Numbers by value, letter case and accents ignored: IMG_2 before IMG_10.
const NATURAL = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** Photo paths in the natural order of their file names. */
export function sortPhotos(paths: readonly string[]): string[] {
  return [...paths].sort((a, b) => NATURAL.compare(fileNameOf(a), fileNameOf(b)));
}

/** "IMG_1.pdf" for one photo, "IMG_1 and 4 more.pdf" for five. */
export function photosPdfName(sorted: readonly string[]): string {
  const name = fileNameOf(sorted[0] ?? "");
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return sorted.length <= 1 ? `${stem}.pdf` : `${stem} and ${groupDigits(sorted.length - 1)} more.pdf`;
}

/** A tab name for a button: names over 28 characters keep their first 25 and "…". */
export function buttonName(name: string): string {
  const chars = Array.from(name);
  return chars.length > 28 ? `${chars.slice(0, 25).join("")}\u2026` : name;
}

export interface PreparedFacts {
  protected: boolean;
  signed: boolean;
}

export function resultNoteTexts(result: PreparedFacts): string[] {
  const out: string[] = [];
  if (result.protected) out.push("The new file has the same password as this one.");
  if (result.signed) out.push("This document is digitally signed. The signature will not be valid in the new file.");
  return out;
}

export function compressSummary(before: number, after: number): string {
  return `${sizeText(before)} \u2192 ${sizeText(after)}: ${percentSmaller(before, after)}% smaller.`;
}

export function ocrSummary(found: number, scanned: number, words: number): string {
  return (
    `Text found on ${groupDigits(found)} of ${groupDigits(scanned)} scanned ${scanned === 1 ? "page" : "pages"} ` +
    `(${groupDigits(words)} ${words === 1 ? "word" : "words"}).`
  );
}

export function noTextFoundText(scanned: number): string {
  const pages = scanned > 1 ? `${groupDigits(scanned)} scanned pages` : "scanned page";
  return `No text was found on the ${pages}. If the text is in another language, try again with that language.`;
}
