import { describe, expect, it } from "vitest";
import { identitySpecOf, signatureCountText, stemOfName } from "../../src/frame/saving";

describe("suggested names", () => {
  it.each([
    ["Report.PDF", "Report"],
    ["report.pdf", "report"],
    ["Report.Pdf", "Report"],
    ["notes.pdf.pdf", "notes.pdf"],
    ["scan", "scan"],
    ["archive.pdfx", "archive.pdfx"],
    [".pdf", ""],
    ["Q3 – résumé.pdf", "Q3 – résumé"],
  ])("the stem of %s is %s", (name, stem) => expect(stemOfName(name)).toBe(stem));

  it("a protected copy of Report.PDF is suggested as Report (protected).pdf", () => {
    expect(`${stemOfName("Report.PDF")} (protected).pdf`).toBe("Report (protected).pdf");
  });

  it.each([
    [1, "a digital signature"],
    [2, "2 digital signatures"],
    [3, "3 digital signatures"],
  ])("%i signatures are named %s", (n, text) => expect(signatureCountText(n)).toBe(text));
});

describe("identitySpecOf", () => {
  it("keeps every page in order and leaves the clean key out unless asked", () => {
    const spec = identitySpecOf("/d/a.pdf", "pw", 3, { mode: "remove" });
    expect(spec).toEqual({
      sources: [{ path: "/d/a.pdf", password: "pw" }],
      pages: [
        { source: 0, page: 0, turn: 0 },
        { source: 0, page: 1, turn: 0 },
        { source: 0, page: 2, turn: 0 },
      ],
      security: { mode: "remove" },
    });
    expect("clean" in spec).toBe(false);
    const clean = { metadata: true, scripts: false, attachments: true };
    expect(identitySpecOf("/d/a.pdf", null, 1, { mode: "keep" }, clean).clean).toEqual(clean);
  });
});
