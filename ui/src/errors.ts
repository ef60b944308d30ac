// The only place where error codes become words. Flows pick a text by code
// and never show an error's detail.

import { toCommandError } from "./client/command";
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
/** A save refused for one page that does not read; `page` is 0-based, as the error carries it. */
const pageRefused = (page: number) =>
  `Page ${groupDigits(page + 1)} cannot be read: something it shows is damaged in the file. Leave that page out and the other pages can be saved.`;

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

function writeText(code: string, page?: number): string | undefined {
  if (code === "page_damaged" && page !== undefined) return pageRefused(page);
  return lookup(WRITE_TEXTS, code);
}

/** `page`: the 0-based page a "page_damaged" refusal names, when it names one. */
export function writeErrorText(code: string, page?: number): string {
  return writeText(code, page) ?? WRITE_DEFAULT;
}

export function taskErrorText(code: string, page?: number): string {
  if (code === "document_not_open") return TASK_CLOSED;
  return writeText(code, page) ?? TASK_DEFAULT;
}

export function signErrorText(code: string): string {
  return lookup(SIGN_TEXTS, code) ?? writeErrorText(code);
}
