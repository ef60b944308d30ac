// Words of signing and of signature checking: certificate rows, dates, the
// checks of the sign dialogs, and every sentence the signature bar and the
// details dialog show. Pure functions, no elements.

import type { CertificateEntry } from "../client/types";
import { firstChars } from "../shared/text";

// ---- records of the signature check, as the page reads them ----

export interface CertificateSummary {
  thumbprint?: string;
  name: string | null;
  subject: string;
  issuer: string;
  serial: string;
  not_before: number;
  not_after: number;
  key: string;
}

export interface TimestampInfo {
  time?: number;
  tsa: string | null;
  ok?: boolean;
  trusted: boolean;
}

export type Verdict = "valid" | "unknown_signer" | "changed" | "invalid" | "revoked" | "unsupported";
export type Tone = "good" | "warn" | "bad";

export interface SignatureReport {
  field?: string;
  verdict: Verdict | string;
  document_timestamp: boolean;
  signer: CertificateSummary | null;
  own: boolean;
  signed_at: number | null;
  time_from_timestamp: boolean;
  timestamp: TimestampInfo | null;
  reason: string | null;
  location: string | null;
  page: number | null;
  digest_ok: boolean;
  signature_ok: boolean;
  changes: "none" | "signatures_only" | "other" | string;
  trusted: boolean;
  chain: CertificateSummary[];
  chain_problem: string | null;
  revocation: "good" | "revoked" | "revoked_later" | "not_checked" | string;
  ltv: boolean;
  certified: number;
  expired_now: boolean;
  sub_filter: string;
  display_rect: [number, number, number, number] | null;
}

// ---- dates ----

function dateOf(unixSeconds: number): Date {
  return new Date(unixSeconds * 1000);
}

/** Local date: numeric day, short month name, numeric year, in the user's locale. */
export function shortDateText(unixSeconds: number): string {
  return dateOf(unixSeconds).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local date and time with seconds, then the local offset at that moment: "…, 14:03:09 (UTC+05:30)". */
export function signedTimeText(unixSeconds: number): string {
  const d = dateOf(unixSeconds);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  const offset = -d.getTimezoneOffset();
  const sign = offset >= 0 ? "+" : "-";
  const abs = Math.abs(offset);
  return `${shortDateText(unixSeconds)}, ${time} (UTC${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)})`;
}

// ---- certificates ----

/** The nine characters beyond Latin-1 that the signature box can draw. */
const EXTRA_DRAWABLE = "€‘’“”•–—…";

/** Whether every letter of the name can be drawn in the signature box. */
export function drawableInBox(name: string): boolean {
  for (const ch of name) {
    const c = ch.codePointAt(0)!;
    if ((c >= 32 && c <= 126) || (c >= 160 && c <= 255) || EXTRA_DRAWABLE.includes(ch)) continue;
    return false;
  }
  return true;
}

function seconds(value: number | string): number {
  return typeof value === "number" ? value : Number(value);
}

/** The bold title and the small detail line of a certificate row. */
export function certificateRowText(cert: CertificateEntry): { title: string; detail: string } {
  const title = cert.email ? `${cert.name} <${cert.email}>` : cert.name;
  const parts: string[] = [];
  if (cert.personal) parts.push("Personal signing ID");
  else if (cert.self_signed) parts.push("Self-signed (not confirmed by an authority)");
  else parts.push(`Issued by ${cert.issuer}`);
  const until = shortDateText(seconds(cert.not_after));
  parts.push(cert.expired ? `expired ${until}` : `valid until ${until}`);
  if (!cert.usable && !cert.expired) parts.push("not meant for signing documents");
  if (cert.organization && !cert.personal) parts.push(cert.organization);
  return { title, detail: parts.join(" · ") };
}

// ---- checks of the sign dialogs ----

/** The longest reason or location the signing accepts, in characters. */
export const SIGN_TEXT_LIMIT = 200;

export const CHOOSE_CERTIFICATE = "Choose a certificate to sign with.";
export const SIGN_TEXT_CONTROL = "The reason and location cannot contain control characters.";
export const SIGN_TEXT_LONG = `The reason and location can each be at most ${SIGN_TEXT_LIMIT} characters long.`;

/** C0 controls and U+007F to U+009F: the characters the signing refuses. */
export function hasControl(text: string): boolean {
  return /[\u0000-\u001f\u007f-\u009f]/.test(text);
}

/** Length in characters (Unicode scalar values), as the back end counts. */
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

/**
 * A text field's edit, kept to `limit` characters as a field's own length
 * limit keeps it but counted in characters where the field counts UTF-16
 * units (or, in some engines, letters with their marks): of what the edit
 * put in, what fits is kept. `before` is the field's text before the edit,
 * `after` its text now. Null when `after` fits; else the text to hold and
 * the caret's place after what was put in.
 */
export function limitEdit(before: string, after: string, limit: number): { value: string; caret: number } | null {
  if (charCount(after) <= limit) return null;
  const isHigh = (t: string, i: number) => i >= 0 && i < t.length && (t.charCodeAt(i) & 0xfc00) === 0xd800;
  const isLow = (t: string, i: number) => i >= 0 && i < t.length && (t.charCodeAt(i) & 0xfc00) === 0xdc00;
  // What the edit left alone: a common start and a common end, never
  // through a surrogate pair.
  let head = 0;
  while (head < before.length && head < after.length && before[head] === after[head]) head++;
  if (isHigh(after, head - 1) && isLow(after, head)) head--;
  let tail = 0;
  const most = Math.min(before.length, after.length) - head;
  while (tail < most && before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail++;
  if (isLow(after, after.length - tail) && isHigh(after, after.length - tail - 1)) tail--;
  const start = after.slice(0, head);
  const end = after.slice(after.length - tail);
  const room = Math.max(0, limit - charCount(start) - charCount(end));
  const put = firstChars(after.slice(head, after.length - tail), room);
  const value = start + put + end;
  // Text over the limit before the edit (not typed) is cut at its end.
  if (charCount(value) > limit) {
    const cut = firstChars(value, limit);
    return { value: cut, caret: Math.min(head + put.length, cut.length) };
  }
  return { value, caret: head + put.length };
}

/** "http://" and a host of characters other than white space, "/" and "@", then optionally a path. */
export function timestampUrlOk(url: string): boolean {
  return /^http:\/\/[^\s/@]+(\/\S*)?$/i.test(url);
}

export function timestampUrlMessage(defaultUrl: string): string {
  return `The time-stamp service address must start with http:// (for example ${defaultUrl}).`;
}

/** The first fault of the sign dialog's fields, or null. */
export function signFieldsProblem(
  fields: { certOk: boolean; reason: string; location: string; timestamp: boolean; url: string },
  defaultUrl: string,
): string | null {
  if (!fields.certOk) return CHOOSE_CERTIFICATE;
  if (fields.timestamp && !timestampUrlOk(fields.url.trim())) return timestampUrlMessage(defaultUrl);
  if (hasControl(fields.reason) || hasControl(fields.location)) return SIGN_TEXT_CONTROL;
  if (charCount(fields.reason.trim()) > SIGN_TEXT_LIMIT || charCount(fields.location.trim()) > SIGN_TEXT_LIMIT)
    return SIGN_TEXT_LONG;
  return null;
}

/** The first fault of the new signing ID's fields (name and e-mail trimmed by the caller), or null. */
export function signingIdProblem(name: string, organization: string, email: string): string | null {
  if (name === "") return "Type your name.";
  if (/[\u0000-\u001f\u007f]/.test(name) || /[\u0000-\u001f\u007f]/.test(organization))
    return "The name cannot contain control characters.";
  if (email !== "" && !/^[^\s@]+@[^\s@]+\.[^\s@.]+$/.test(email)) return "That e-mail address does not look right.";
  return null;
}

/** The note under the certificate list for the chosen certificate, or "". */
export function certificateWarning(cert: CertificateEntry | null): string {
  if (!cert) return "";
  if (!drawableInBox(cert.name))
    return "Some letters of this name cannot be drawn in the signature box (they show as \u201c?\u201d). The signature itself carries the full name.";
  if (cert.self_signed)
    return "A personal signing ID is not confirmed by an authority: others will see \u201cunknown signer\u201d. For official documents, use a certificate from a licensed authority (such as a DSC).";
  return "";
}

// ---- verdicts ----

export function signatureTone(report: SignatureReport): Tone {
  if (report.verdict === "valid") return "good";
  if (report.verdict === "unknown_signer" || report.verdict === "unsupported") return "warn";
  return "bad";
}

export const TONE_MARK: Record<Tone, string> = { good: "\u2713", warn: "!", bad: "\u2715" };

export function signerName(report: SignatureReport): string {
  return report.signer?.name ? report.signer.name : "an unknown signer";
}

const VERDICT_TEXT: Record<string, string> = {
  valid: ": the signature is valid.",
  unknown_signer: ": the document has not been changed, but who signed could not be confirmed.",
  changed: ": the document was changed after it was signed.",
  invalid: ": the signature is not valid (the document or the signature was altered).",
  revoked: ": the signer's certificate was revoked before signing.",
  unsupported: ": this kind of signature cannot be checked by Vellora.",
};

export function signatureHeadline(report: SignatureReport): string {
  const subject = report.document_timestamp ? "Time-stamped" : `Signed by ${signerName(report)}`;
  const rest = Object.prototype.hasOwnProperty.call(VERDICT_TEXT, report.verdict)
    ? VERDICT_TEXT[report.verdict]
    : VERDICT_TEXT.invalid;
  return subject + rest;
}

export function signatureSummary(reports: readonly SignatureReport[]): { text: string; tone: Tone } {
  if (reports.length === 0) return { text: "The signatures could not be read.", tone: "warn" };
  const tones = reports.map(signatureTone);
  const bad = tones.filter((t) => t === "bad").length;
  const warn = tones.filter((t) => t === "warn").length;
  const tone: Tone = bad > 0 ? "bad" : warn > 0 ? "warn" : "good";
  if (reports.length === 1) return { text: signatureHeadline(reports[0]!), tone };
  const signers: string[] = [];
  for (const r of reports) {
    if (r.document_timestamp) continue;
    const name = signerName(r);
    if (!signers.includes(name)) signers.push(name);
  }
  let subject: string;
  if (signers.length === 0) subject = "Time-stamped";
  else if (signers.length === 1) subject = `Signed by ${signers[0]}`;
  else subject = `Signed by ${signers[0]} and ${signers.length - 1} other${signers.length > 2 ? "s" : ""}`;
  const n = reports.length;
  if (tone === "good") return { text: `${subject}: all ${n} signatures are valid.`, tone };
  if (tone === "bad")
    return { text: `${subject}: ${bad === 1 ? "one signature has" : `${bad} signatures have`} a problem.`, tone };
  return {
    text: `${subject}: the document has not been changed, but ${warn === 1 ? "one signer" : `${warn} signers`} could not be confirmed.`,
    tone,
  };
}

// ---- details ----

export function integrityText(report: SignatureReport): string {
  if (!(report.digest_ok && report.signature_ok))
    return "The signed content does not match: it was altered after signing, or the signature is damaged.";
  if (report.changes === "none") return "Not changed since it was signed.";
  if (report.changes === "signatures_only")
    return "Not changed since it was signed (only further signatures or validation data were added).";
  return "Changed after it was signed: what you see may not be what was signed.";
}

export function revocationText(report: SignatureReport): string {
  switch (report.revocation) {
    case "good":
      return "Not revoked (checked with the information kept in the file).";
    case "revoked":
      return "Revoked before the time of signing.";
    case "revoked_later":
      return "Revoked after the time of signing (the signature itself was made while the certificate was valid).";
    default:
      return "Not checked: the file holds no revocation information, and Vellora does not go online to check.";
  }
}

export function identityText(report: SignatureReport): string {
  const issuer = report.chain[1]?.name || report.signer?.issuer || "an unknown authority";
  if (report.trusted) return `Confirmed: the certificate was issued by ${issuer}, which this computer trusts.`;
  switch (report.chain_problem) {
    case "self_signed":
      return report.own
        ? "Not confirmed by anyone else: this is your own personal signing ID. Others will see \u201cunknown signer\u201d unless they choose to trust it."
        : "Not confirmed: the signer made this certificate themselves, so anyone could have used this name.";
    case "issuer_unknown":
      return `Not confirmed: the certificate's issuer (${report.signer?.issuer || "unknown"}) is not known to this computer.`;
    case "not_trusted":
      return `Not confirmed: the certificate was issued by ${issuer}, which this computer does not trust.`;
    case "not_valid_at_signing_time":
      return "Not confirmed: the certificate was not valid at the time of signing.";
    case "structure":
      return "Not confirmed: the certificate chain is not one Vellora can rely on.";
    case "certificate_missing":
      return "Unknown: the signature does not include the signer\u2019s certificate.";
    default:
      return "Not confirmed.";
  }
}

export function certifiedText(level: number): string {
  if (level === 1) return "No changes allowed after certifying.";
  if (level === 2) return "Only form filling and signatures allowed.";
  if (level === 3) return "Form filling, signatures and comments allowed.";
  return "Yes";
}

export interface DetailRow {
  label: string;
  value: string;
  className?: string;
}

/** The rows of one signature's section, in order; a "gap" label is the separator. */
export function detailRows(report: SignatureReport): DetailRow[] {
  const rows: DetailRow[] = [];
  const add = (label: string, value: string, className?: string) =>
    rows.push(className ? { label, value, className } : { label, value });
  const stamp = report.document_timestamp;
  if (report.signer && !stamp) add("Signed by", report.signer.name + (report.own ? " (your certificate)" : ""));
  if (report.signed_at !== null && report.signed_at !== undefined) {
    let source: string;
    if (report.time_from_timestamp) {
      const tsa = report.timestamp?.tsa;
      source = "from a trusted time stamp" + (tsa ? ` (${tsa})` : "");
    } else {
      source = "from the signer\u2019s computer clock";
    }
    add("Signed on", `${signedTimeText(report.signed_at)} \u2014 ${source}`);
  }
  if (report.reason) add("Reason", report.reason);
  if (report.location) add("Location", report.location);
  if (report.page !== null && report.page !== undefined) add("Page", String(report.page + 1));
  add("Document", integrityText(report));
  if (stamp)
    add("Time-stamp authority", report.trusted ? "Trusted by this computer." : "Not trusted by this computer.");
  if (!stamp) {
    add("Signer\u2019s identity", identityText(report));
    add("Revocation", revocationText(report));
  }
  if (report.timestamp) {
    if (!report.time_from_timestamp) add("Time stamp", "Present, but not valid for this signature.", "none");
    else
      add(
        "Time stamp",
        report.timestamp.trusted
          ? "Valid, from an authority this computer trusts."
          : "Valid, but its authority is not trusted by this computer.",
      );
  }
  if (!stamp)
    add(
      "Long-term validation",
      report.ltv ? "Yes: the file keeps what is needed to check this signature later." : "No",
    );
  if (report.certified) add("Certified", certifiedText(report.certified));
  if (report.expired_now && report.verdict === "valid")
    add("Note", "The certificate has expired since; the signature stays valid.", "none");
  add("gap", "");
  if (report.signer) rows.push(...certificateRows(report.signer));
  if (report.chain.length > 1) add("Chain", report.chain.map((c) => c.name ?? "").join(" \u2192 "));
  add("Format", report.sub_filter ? report.sub_filter : "unknown");
  return rows;
}

export function certificateRows(cert: CertificateSummary): DetailRow[] {
  return [
    { label: "Certificate", value: cert.subject },
    { label: "Issued by", value: cert.issuer },
    { label: "Valid", value: `${shortDateText(cert.not_before)} to ${shortDateText(cert.not_after)}` },
    { label: "Serial number", value: cert.serial },
    { label: "Key", value: cert.key },
  ];
}
