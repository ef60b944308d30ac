import { describe, expect, it } from "vitest";
import type { CertificateEntry } from "../../src/client/types";
import {
  certificateRowText,
  certificateWarning,
  detailRows,
  drawableInBox,
  identityText,
  limitEdit,
  signatureHeadline,
  signatureSummary,
  signatureTone,
  signedTimeText,
  signFieldsProblem,
  signingIdProblem,
  timestampUrlOk,
  type SignatureReport,
} from "../../src/signing/texts";

const DEFAULT_URL = "http://timestamp.digicert.com";

function report(over: Partial<SignatureReport> = {}): SignatureReport {
  return {
    verdict: "valid",
    document_timestamp: false,
    signer: {
      name: "Ada Lovelace",
      subject: "CN=Ada Lovelace",
      issuer: "CN=Test CA",
      serial: "0A",
      not_before: 1_700_000_000,
      not_after: 1_800_000_000,
      key: "RSA 3072 bits",
    },
    own: false,
    signed_at: null,
    time_from_timestamp: false,
    timestamp: null,
    reason: null,
    location: null,
    page: 0,
    digest_ok: true,
    signature_ok: true,
    changes: "none",
    trusted: true,
    chain: [],
    chain_problem: null,
    revocation: "not_checked",
    ltv: false,
    certified: 0,
    expired_now: false,
    sub_filter: "ETSI.CAdES.detached",
    display_rect: null,
    ...over,
  };
}
const by = (name: string | null, verdict = "valid", more: Partial<SignatureReport> = {}) =>
  report({ verdict, signer: { ...report().signer!, name }, ...more });

describe("verdicts", () => {
  it.each([
    ["valid", "good", ": the signature is valid."],
    ["unknown_signer", "warn", ": the document has not been changed, but who signed could not be confirmed."],
    ["unsupported", "warn", ": this kind of signature cannot be checked by Vellora."],
    ["changed", "bad", ": the document was changed after it was signed."],
    ["invalid", "bad", ": the signature is not valid (the document or the signature was altered)."],
    ["revoked", "bad", ": the signer's certificate was revoked before signing."],
  ])("%s is %s", (verdict, tone, tail) => {
    const r = by("Ada", verdict);
    expect(signatureTone(r)).toBe(tone);
    expect(signatureHeadline(r)).toBe(`Signed by Ada${tail}`);
  });

  it("names a document time stamp and an unknown signer", () => {
    expect(signatureHeadline(report({ document_timestamp: true }))).toBe("Time-stamped: the signature is valid.");
    expect(signatureHeadline(report({ signer: null }))).toBe("Signed by an unknown signer: the signature is valid.");
  });
});

describe("signatureSummary", () => {
  it.each<[string, SignatureReport[], string, string]>([
    ["no reports", [], "The signatures could not be read.", "warn"],
    ["one report", [by("Ada", "changed")], "Signed by Ada: the document was changed after it was signed.", "bad"],
    [
      "three valid from two signers",
      [by("Ada"), by("Bob"), by("Ada")],
      "Signed by Ada and 1 other: all 3 signatures are valid.",
      "good",
    ],
    [
      "three signers, one invalid",
      [by("Ada"), by("Bob", "invalid"), by("Cy")],
      "Signed by Ada and 2 others: one signature has a problem.",
      "bad",
    ],
    [
      "two bad beat a warning",
      [by("Ada", "revoked"), by("Ada", "changed"), by("Ada", "unknown_signer")],
      "Signed by Ada: 2 signatures have a problem.",
      "bad",
    ],
    [
      "one unconfirmed signer",
      [by("Ada"), by("Bob", "unknown_signer")],
      "Signed by Ada and 1 other: the document has not been changed, but one signer could not be confirmed.",
      "warn",
    ],
    [
      "two unconfirmed signers",
      [by("Ada", "unknown_signer"), by("Bob", "unsupported")],
      "Signed by Ada and 1 other: the document has not been changed, but 2 signers could not be confirmed.",
      "warn",
    ],
    [
      "time stamps only",
      [report({ document_timestamp: true }), report({ document_timestamp: true })],
      "Time-stamped: all 2 signatures are valid.",
      "good",
    ],
    [
      "a time stamp does not count as a signer",
      [by("Ada"), report({ document_timestamp: true, signer: { ...report().signer!, name: "TSA" } })],
      "Signed by Ada: all 2 signatures are valid.",
      "good",
    ],
  ])("%s", (_name, reports, text, tone) => {
    expect(signatureSummary(reports)).toEqual({ text, tone });
  });
});

describe("details", () => {
  const rows = (r: SignatureReport) => Object.fromEntries(detailRows(r).map((x) => [x.label, x.value]));
  it.each([
    [2, "Only form filling and signatures allowed."],
    [1, "No changes allowed after certifying."],
    [7, "Yes"],
    [0, undefined],
  ])("certified %i", (level, text) => {
    expect(rows(report({ certified: level })).Certified).toBe(text);
  });

  it("shows a tampered signature's integrity and an own ID's identity", () => {
    const r = rows(
      report({
        verdict: "invalid",
        digest_ok: false,
        own: true,
        trusted: false,
        chain_problem: "self_signed",
        chain: [report().signer!, { ...report().signer!, name: "Root" }],
      }),
    );
    expect(r.Document).toBe(
      "The signed content does not match: it was altered after signing, or the signature is damaged.",
    );
    expect(r["Signed by"]).toBe("Ada Lovelace (your certificate)");
    expect(r["Signer\u2019s identity"]).toMatch(/^Not confirmed by anyone else: this is your own personal signing ID/);
    expect(r.Chain).toBe("Ada Lovelace \u2192 Root");
  });

  it.each<[Partial<SignatureReport>, string]>([
    [{ trusted: true, chain: [] }, "Confirmed: the certificate was issued by CN=Test CA, which this computer trusts."],
    [
      { trusted: false, chain_problem: "issuer_unknown", signer: null },
      "Not confirmed: the certificate's issuer (unknown) is not known to this computer.",
    ],
    [
      { trusted: false, chain_problem: "not_trusted" },
      "Not confirmed: the certificate was issued by CN=Test CA, which this computer does not trust.",
    ],
    [{ trusted: false, chain_problem: null }, "Not confirmed."],
  ])("identity %#", (over, text) => {
    expect(identityText(report(over))).toBe(text);
  });

  it("a time stamp's rows", () => {
    const r = rows(report({ time_from_timestamp: true, signed_at: 0, timestamp: { tsa: "Stamp Co", trusted: false } }));
    expect(r["Signed on"]).toMatch(/ \u2014 from a trusted time stamp \(Stamp Co\)$/);
    expect(r["Time stamp"]).toBe("Valid, but its authority is not trusted by this computer.");
    expect(r.Format).toBe("ETSI.CAdES.detached");
    expect(rows(report({ sub_filter: "" })).Format).toBe("unknown");
  });

  it("signedTimeText gives the local time with its offset", () => {
    const before = process.env.TZ;
    try {
      process.env.TZ = "Asia/Kolkata";
      expect(signedTimeText(0)).toMatch(/, 05:30:00 \(UTC\+05:30\)$/);
      process.env.TZ = "America/New_York";
      expect(signedTimeText(0)).toMatch(/, 19:00:00 \(UTC-05:00\)$/);
      process.env.TZ = "UTC";
      expect(signedTimeText(0)).toMatch(/, 00:00:00 \(UTC\+00:00\)$/);
    } finally {
      process.env.TZ = before;
    }
  });
});

describe("certificates", () => {
  const cert = (over: Partial<CertificateEntry>): CertificateEntry => ({
    id: "AB",
    name: "Ada",
    issuer: "Test CA",
    email: "",
    organization: "",
    not_before: 0,
    not_after: 0,
    usable: true,
    expired: false,
    personal: false,
    self_signed: false,
    key: "RSA",
    ...over,
  });
  it("row texts", () => {
    const personal = certificateRowText(cert({ personal: true, self_signed: true, email: "a@b.c", organization: "X" }));
    expect(personal.title).toBe("Ada <a@b.c>");
    expect(personal.detail).toMatch(/^Personal signing ID · valid until .+$/);
    const other = certificateRowText(cert({ usable: false, organization: "Acme" }));
    expect(other.detail).toMatch(/^Issued by Test CA · valid until .+ · not meant for signing documents · Acme$/);
    expect(certificateRowText(cert({ expired: true, usable: false })).detail).toMatch(/^Issued by Test CA · expired /);
  });

  it.each([
    ["Ada Lovelace", true],
    ["Zoë – “Ltd”…", true],
    ["\u0100da", false],
    ["名前", false],
  ])("drawableInBox(%s)", (name, ok) => {
    expect(drawableInBox(name)).toBe(ok);
  });

  it("the warning prefers the undrawable letters over the self-signed note", () => {
    expect(certificateWarning(cert({ name: "名前", self_signed: true }))).toMatch(/cannot be drawn/);
    expect(certificateWarning(cert({ self_signed: true }))).toMatch(/^A personal signing ID is not confirmed/);
    expect(certificateWarning(cert({}))).toBe("");
  });
});

describe("checks of the dialogs", () => {
  it.each([
    ["http://timestamp.digicert.com", true],
    ["HTTP://TSA.example/path/x?y=1", true],
    ["http://a", true],
    ["https://timestamp.digicert.com", false],
    ["http://user@host", false],
    ["http://", false],
    ["http://a b", false],
  ])("time-stamp address %s", (url, ok) => {
    expect(timestampUrlOk(url)).toBe(ok);
  });

  const fields = { certOk: true, reason: "", location: "", timestamp: false, url: "" };
  it.each<[string, Partial<typeof fields>, string | null]>([
    ["all good", {}, null],
    ["no certificate first", { certOk: false, reason: "\t" }, "Choose a certificate to sign with."],
    [
      "a bad address when a time stamp is wanted",
      { timestamp: true, url: "https://x" },
      `The time-stamp service address must start with http:// (for example ${DEFAULT_URL}).`,
    ],
    ["a bad address is fine without a time stamp", { url: "https://x" }, null],
    ["a tab in the reason", { reason: "a\tb" }, "The reason and location cannot contain control characters."],
    ["U+0085 in the location", { location: "a\u0085" }, "The reason and location cannot contain control characters."],
    ["U+00A0 passes", { location: "a\u00a0b" }, null],
    ["200 characters pass", { reason: "é".repeat(200) }, null],
    [
      "201 characters do not",
      { reason: "x".repeat(201) },
      "The reason and location can each be at most 200 characters long.",
    ],
    ["astral letters count once", { reason: "😀".repeat(200) }, null],
  ])("%s", (_name, over, message) => {
    expect(signFieldsProblem({ ...fields, ...over }, DEFAULT_URL)).toBe(message);
  });

  it.each([
    ["", "", "", "Type your name."],
    ["A\u0007", "", "", "The name cannot contain control characters."],
    ["Ada", "O\u007f", "", "The name cannot contain control characters."],
    ["Ada", "", "ada@example", "That e-mail address does not look right."],
    ["Ada", "", "ada@ex.am.ple", null],
    ["Ada", "", "", null],
  ])("signing ID %j %j %j", (name, org, email, message) => {
    expect(signingIdProblem(name, org, email)).toBe(message);
  });
});

describe("a field of at most 200 characters", () => {
  const A199 = "a".repeat(199);
  const E = "\u{1F600}"; // one character, two UTF-16 units
  it.each<[string, string, string, { value: string; caret: number } | null]>([
    ["199 letters and an emoji fit", A199, A199 + E, null],
    ["200 emoji fit", E.repeat(199), E.repeat(200), null],
    [
      "a letter typed at the end of 200 characters is not taken",
      A199 + E,
      A199 + E + "b",
      { value: A199 + E, caret: 201 },
    ],
    [
      "an emoji typed after 199 letters and one more is not taken",
      A199 + "b",
      A199 + "b" + E,
      { value: A199 + "b", caret: 200 },
    ],
    [
      "a paste keeps what fits, never half an emoji",
      "a".repeat(198),
      "a".repeat(198) + E.repeat(3),
      { value: "a".repeat(198) + E.repeat(2), caret: 202 },
    ],
    [
      "a paste in the middle keeps the text after it",
      "x".repeat(99) + "y".repeat(99),
      "x".repeat(99) + "zzzz" + "y".repeat(99),
      { value: "x".repeat(99) + "zz" + "y".repeat(99), caret: 101 },
    ],
    [
      "a paste over a selection counts what it replaced",
      "x".repeat(100) + "q".repeat(100),
      "x".repeat(100) + "z".repeat(101),
      { value: "x".repeat(100) + "z".repeat(100), caret: 200 },
    ],
    [
      "an emoji put among 200 emoji is not taken (the caret counts UTF-16 units)",
      E.repeat(200),
      E.repeat(201),
      { value: E.repeat(200), caret: 400 },
    ],
    [
      "text longer than the limit before the edit is cut at its end",
      "b".repeat(250),
      "b".repeat(251),
      { value: "b".repeat(200), caret: 200 },
    ],
  ])("%s", (_name, before, after, want) => {
    expect(limitEdit(before, after, 200)).toEqual(want);
  });
});
