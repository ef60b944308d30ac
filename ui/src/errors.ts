// The only place where error codes become words. Flows pick a text by code
// and never show an error's detail.

import { toCommandError, type RefusedPages } from "./client/command";
import { groupDigits } from "./shared/text";

const OPEN_TEXTS: Record<string, string> = {
  engine_missing: "Vellora's PDF engine (libpdfium.so) is missing. Please reinstall Vellora.",
  file_not_found: "This file could not be found. It may have been moved, renamed or deleted.",
  file_unreadable: "This file could not be read. Check that it is not in use and that you may open it.",
  not_pdf_or_damaged: "This file is not a PDF, or it is too damaged to open.",
  password_required: "This PDF is protected with a password. Open it again to enter the password.",
  unsupported_security: "This PDF uses a kind of protection Vellora cannot open.",
};
const OPEN_DEFAULT = "Something went wrong while opening this file.";

const WRITE_TEXTS: Record<string, string> = {
  not_allowed: "This document's owner does not allow that.",
  write_failed:
    "The file could not be saved. Check that the folder can be written to and that the file is not open in another program.",
  file_not_found: "A file that was needed could not be found. It may have been moved, renamed or deleted.",
  file_unreadable: "A file that was needed could not be read.",
  password_required: "A file's password is needed (it may have changed).",
  not_pdf_or_damaged: "A file could not be read: it is not a PDF or photo, or it is damaged.",
  too_large: "That is too large to save.",
};
const WRITE_DEFAULT = "Something went wrong while saving.";
/** The runs of pages a refusal's text lists before it counts the rest: a page list still read at a glance. */
const SHOWN_RUNS = 6;

const pageRun = ([first, last]: [number, number]) =>
  first === last ? groupDigits(first + 1) : `${groupDigits(first + 1)}-${groupDigits(last + 1)}`;

/**
 * A save refused for the pages that draw something that does not read (0-based, as
 * the error carries them), saying that leaving them out lets the save
 * through only where the error says so. An error naming only `page` names
 * that page and offers nothing.
 */
function pagesRefused(refused: RefusedPages): string | undefined {
  const runs: [number, number][] = refused.pages?.length
    ? refused.pages
    : refused.page !== undefined
      ? [[refused.page, refused.page]]
      : [];
  if (runs.length === 0) return undefined;
  const shown = runs.slice(0, SHOWN_RUNS);
  const inShown = shown.reduce((n, [first, last]) => n + last - first + 1, 0);
  const named = refused.pages?.length ? Math.max(refused.pages_named ?? 0, inShown) : inShown;
  const words = shown.map(pageRun);
  const more = named - inShown;
  const list =
    more > 0
      ? `${words.join(", ")} and ${groupDigits(more)} more`
      : words.length === 1
        ? words[0]!
        : `${words.slice(0, -1).join(", ")} and ${words[words.length - 1]!}`;
  const offer = refused.pages?.length ? refused.others_save === true : false;
  return named === 1
    ? `Page ${list} cannot be read: something it shows is damaged in the file.` +
        (offer ? " Leave that page out and the other pages can be saved." : "")
    : `Pages ${list} cannot be read: something they show is damaged in the file.` +
        (offer ? " Leave those pages out and the other pages can be saved." : "");
}

const TASK_CLOSED = "The document was closed or reloaded meanwhile. Please try again.";
const TASK_DEFAULT = "Something went wrong. Please try again.";

const BOX_MISSED = "The signature box is not on the page. Try again.";
const SIGN_TEXTS: Record<string, string> = {
  sign_certificate:
    "This certificate cannot sign: it has expired, it is not meant for signing documents, or it was removed.",
  sign_failed:
    "The signature could not be made. If your certificate is on a USB token, check that it is plugged in and that the PIN is right.",
  sign_timestamp:
    "The time-stamp service could not be reached (or gave a wrong answer), so nothing was signed. Check the internet connection and the service address, or sign without a time stamp.",
  sign_revoked: "This certificate has been revoked by its issuer, so it must not be used to sign.",
  not_allowed:
    "This document cannot be signed: it is protected, or it was certified with no changes allowed. Signing with certificates also needs the desktop keyring.",
  not_pdf_or_damaged:
    "The structure of this file is damaged, so it cannot be signed safely. Save a copy first (for example with Compress PDF) and sign the copy.",
  page_out_of_range: BOX_MISSED,
  invalid_request: BOX_MISSED,
};

/** What a page that could not be drawn says, whatever the reason. */
export const pageFailedText = "This page could not be displayed";

export const noTextMessage =
  "This page has no text. If it is a scan, Recognize text (OCR) in the ⋯ menu makes its text searchable and copyable.";

function lookup(table: Record<string, string>, code: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, code) ? table[code] : undefined;
}

/** The text for a failed opening, from the error's code. */
export function openErrorText(error: unknown): string {
  return lookup(OPEN_TEXTS, toCommandError(error).code) ?? OPEN_DEFAULT;
}

function writeText(code: string, refused?: RefusedPages): string | undefined {
  const pages = code === "page_damaged" && refused ? pagesRefused(refused) : undefined;
  return pages ?? lookup(WRITE_TEXTS, code);
}

/** `refused`: the pages a "page_damaged" refusal names, when it names them (the error itself will do). */
export function writeErrorText(code: string, refused?: RefusedPages): string {
  return writeText(code, refused) ?? WRITE_DEFAULT;
}

export function taskErrorText(code: string, refused?: RefusedPages): string {
  if (code === "document_not_open") return TASK_CLOSED;
  return writeText(code, refused) ?? TASK_DEFAULT;
}

export function signErrorText(code: string): string {
  return lookup(SIGN_TEXTS, code) ?? writeErrorText(code);
}
