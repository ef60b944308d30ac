// Signing in the window against the test host's real command layer, with a
// private NSS database in a temporary HOME: a personal signing ID is made,
// a page is signed, the signed file opens with its signature bar, a tampered
// copy shows the failure, and the ID is removed. While the host lacks
// sign_document or check_signatures, those two are played by the test in
// exactly their argument and reply shapes.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import type { Page, Route } from "@playwright/test";
import { writePdf } from "./host";
import { expect, makePdf, pages, test, type ViewerHost } from "./viewer-fixtures";

function nssHome(dir: string, password: string | null): string {
  const home = path.join(dir, "home");
  const db = path.join(home, ".pki", "nssdb");
  fs.mkdirSync(db, { recursive: true, mode: 0o700 });
  if (password !== null) {
    const file = path.join(dir, "nss-password");
    fs.writeFileSync(file, password + "\n");
    execFileSync("certutil", ["-N", "-d", `sql:${db}`, "-f", file]);
  }
  return home;
}

/** Whether the host's command layer has this command (a missing one is refused as "not found"). */
async function hasCommand(host: ViewerHost, name: string): Promise<boolean> {
  const res = await fetch(`${host.url}ipc/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: "{}",
  });
  const text = await res.text();
  return !(res.status !== 200 && /not found/.test(text));
}

/** A one-page PDF with one signature field, standing in for a signed file. */
function fakeSignedPdf(file: string, rect: number[]): void {
  const content = "BT /F1 48 Tf 40 702 Td (Page 1) Tj ET";
  const [x0, y0, x1, y1] = rect as [number, number, number, number];
  writePdf(path.dirname(file), path.basename(file), [
    "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /SigFlags 3 >> >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 6 0 R >> >> /Contents 4 0 R /Annots [5 0 R] >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    `<< /FT /Sig /Type /Annot /Subtype /Widget /T (Signature1) /Rect [${x0} ${792 - y1} ${x1} ${792 - y0}] /P 3 0 R /F 4 /V 7 0 R >>`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange [0 0 0 0] /Contents <00> >>",
  ]);
}

interface Played {
  signs: Record<string, unknown>[];
}

/** Plays sign_document and check_signatures in their shapes when the host has no such command. */
async function playMissing(page: Page, host: ViewerHost, signedPath: string): Promise<Played> {
  const played: Played = { signs: [] };
  let signer = "";
  let box: number[] = [];
  if (!(await hasCommand(host, "sign_document"))) {
    await page.route("**/ipc/sign_document", async (route: Route) => {
      const body = route.request().postDataJSON() as Record<string, unknown>;
      played.signs.push(body);
      box = body.rect as number[];
      const certs = (await (
        await fetch(`${host.url}ipc/list_certificates`, { method: "POST", body: "{}" })
      ).json()) as { id: string; name: string }[];
      signer = certs.find((c) => c.id === body.cert)?.name ?? "";
      fakeSignedPdf(signedPath, box);
      await route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({ path: signedPath, notes: [] }),
      });
    });
  }
  if (!(await hasCommand(host, "check_signatures"))) {
    await page.route("**/ipc/check_signatures", async (route: Route) => {
      const body = route.request().postDataJSON() as { path: string; doc: number };
      const tampered = body.path.endsWith("tampered.pdf");
      const cert = {
        thumbprint: "00",
        name: signer,
        subject: `CN=${signer}`,
        issuer: `CN=${signer}`,
        serial: "01",
        not_before: 1_700_000_000,
        not_after: 2_000_000_000,
        key: "RSA 3072 bits",
      };
      const report = {
        field: "Signature1",
        verdict: tampered ? "invalid" : "valid",
        document_timestamp: false,
        signer: cert,
        own: true,
        signed_at: Math.floor(Date.now() / 1000),
        time_from_timestamp: false,
        timestamp: null,
        reason: "I approve",
        location: null,
        page: 0,
        digest_ok: !tampered,
        signature_ok: true,
        changes: "none",
        trusted: true,
        chain: [cert],
        chain_problem: null,
        revocation: "not_checked",
        ltv: false,
        certified: 0,
        expired_now: false,
        sub_filter: "ETSI.CAdES.detached",
        display_rect: box.length === 4 ? box : null,
      };
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify([report]) });
    });
  }
  return played;
}

/** A point of page 1 given in page points from the top left (letter size, no rotation). */
async function pointOn(page: Page, x: number, y: number): Promise<{ x: number; y: number }> {
  const box = (await page.locator('#content .page[data-page="1"]').boundingBox())!;
  const scale = box.width / 612;
  return { x: box.x + x * scale, y: box.y + y * scale };
}

/** Starts signing and waits until the box can be placed. */
async function openSign(page: Page): Promise<void> {
  await page.click("#btn-more");
  await page.click("#menu-sign");
  await expect(page.locator("#sign-hint")).toBeVisible();
}

const dialogTitle = (page: Page) => page.locator("#dialog h1");
const button = (page: Page, label: string) => page.locator("#dialog .actions button", { hasText: label });

test("a personal signing ID signs a page; the signed file opens with its bar; a tampered copy fails; the ID goes", async ({
  page,
  viewer,
}) => {
  test.setTimeout(300_000);
  const home = nssHome(viewer.dir, null);
  const file = makePdf(viewer.dir, "contract.pdf", pages(1));
  const host = await viewer.launch([file], { HOME: home });
  const signed = path.join(viewer.dir, "contract (signed).pdf");
  const played = await playMissing(page, host, signed);
  await expect(page.locator('#content .page[data-page="1"] canvas.base')).toHaveCount(1);
  await expect(page.locator("#sig-bar")).toBeHidden();

  // Placing: Escape cancels without a word.
  await openSign(page);
  await expect(page.locator("#sign-hint")).toHaveText(
    "Drag a box where the signature should go (or click). Esc cancels.",
  );
  await expect(page.locator("#scroller")).toHaveClass(/\bplacing\b/);
  await page.keyboard.press("Escape");
  await expect(page.locator("#sign-hint")).toHaveCount(0);
  await expect(page.locator("#scroller")).not.toHaveClass(/\bplacing\b/);

  // A drag of 200 × 60 points is taken as drawn.
  await openSign(page);
  const a = await pointOn(page, 100, 100);
  const b = await pointOn(page, 300, 160);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2);
  await expect(page.locator("#content .sign-box")).toHaveCount(1);
  await page.mouse.move(b.x, b.y);
  await page.mouse.up();
  await expect(dialogTitle(page)).toHaveText("Sign with a certificate");
  await expect(page.locator("#dialog .cert-list")).toContainText("No certificate that can sign was found.");

  // A reason typed before Refresh stays.
  await page.fill("#sign-reason", "I approve");
  await page.click("#sign-refresh");
  await expect(page.locator("#sign-reason")).toHaveValue("I approve");
  await button(page, "Sign").click();
  await expect(page.locator("#dialog .dialog-error")).toHaveText("Choose a certificate to sign with.");

  // A new personal signing ID.
  await page.click("#sign-new-id");
  await expect(dialogTitle(page)).toHaveText("New personal signing ID");
  // What the dialog says of the key holds on this database: it can be exported from it.
  await expect(page.locator("#dialog")).toContainText(
    "The key is kept in that database on this computer: anyone who can use your account can export it with NSS\u2019s tools (pk12util).",
  );
  await expect(page.locator("#dialog")).not.toContainText("cannot be copied");
  await button(page, "Create").click();
  await expect(page.locator("#dialog .dialog-error")).toHaveText("Type your name.");
  await page.fill("#id-name", "Test Signer");
  await page.fill("#id-email", "test@example");
  await button(page, "Create").click();
  await expect(page.locator("#dialog .dialog-error")).toHaveText("That e-mail address does not look right.");
  await page.fill("#id-email", "");
  await button(page, "Create").click();
  await expect(page.locator("#toast")).toHaveText("Signing ID \u201cTest Signer\u201d created.");
  await expect(dialogTitle(page)).toHaveText("Sign with a certificate");
  const row = page.locator("#dialog .cert-row", { hasText: "Test Signer" });
  await expect(row).toContainText("Personal signing ID");
  await expect(row.locator('input[type="radio"]')).toBeChecked();
  await expect(page.locator("#dialog .sign-warn")).toContainText(
    "A personal signing ID is not confirmed by an authority",
  );
  await expect(page.locator("#sign-reason")).toHaveValue("I approve");

  // The checks of "Sign".
  await page.check("#sign-timestamp");
  await page.fill("#sign-ts-url", "https://tsa.example");
  await button(page, "Sign").click();
  await expect(page.locator("#dialog .dialog-error")).toHaveText(
    "The time-stamp service address must start with http:// (for example http://timestamp.digicert.com).",
  );
  await page.uncheck("#sign-timestamp");
  await expect(page.locator("#sign-ts-url")).toBeDisabled();

  // Trust the new ID here, so that its signature checks as valid.
  const listed = execFileSync("certutil", ["-L", "-d", `sql:${home}/.pki/nssdb`]).toString();
  const nick = /^(Vellora signing ID\S*(?: \S+)*?)\s{2,}u,u,u\s*$/m.exec(listed)?.[1];
  expect(nick, listed).toBeTruthy();
  execFileSync("certutil", ["-M", "-d", `sql:${home}/.pki/nssdb`, "-n", nick!, "-t", "CTu,Cu,Cu"]);

  await host.control("dialog", { answers: [signed] });
  await button(page, "Sign").click();
  await expect(page.locator("#toast")).toHaveText("Signed: \u201ccontract (signed).pdf\u201d.", { timeout: 60_000 });
  await expect(page.locator("#tabs .tab-name")).toHaveText(["contract.pdf", "contract (signed).pdf"]);
  if (played.signs.length > 0) {
    const sent = played.signs[0]!;
    expect(Object.keys(sent)).toEqual(["path", "doc", "page", "rect", "cert", "options", "dest"]);
    expect(sent.page).toBe(0);
    (sent.rect as number[]).forEach((v, i) => expect(v).toBeCloseTo([100, 100, 300, 160][i]!, 0));
    expect(sent.options).toEqual({
      reason: "I approve",
      location: null,
      timestamp_url: null,
      ltv: false,
      utc_offset_minutes: expect.any(Number),
    });
    expect(sent.dest).toEqual({ kind: "chosen", id: expect.any(Number) });
  }

  // The signed file's bar and details.
  const bar = page.locator("#sig-bar");
  await expect(bar).toHaveClass(/tone-good/);
  await expect(page.locator("#sig-text")).toHaveText("Signed by Test Signer: the signature is valid.");
  await expect(page.locator("#sig-icon")).toHaveText("\u2713");
  await page.click("#sig-details");
  await expect(dialogTitle(page)).toHaveText("Signature");
  const section = page.locator("#dialog .sig-detail");
  await expect(section).toHaveClass(/tone-good/);
  await expect(section).toContainText("Reason");
  await expect(section).toContainText("I approve");
  await expect(section).toContainText("Not changed since it was signed.");
  await button(page, "Close").click();

  // The visible signature field is a link to its details.
  const mid = await pointOn(page, 200, 130);
  await page.mouse.click(mid.x, mid.y);
  await expect(dialogTitle(page)).toHaveText("Signature");
  await expect(page.locator("#dialog .sig-detail.current")).toHaveCount(1);
  await button(page, "Close").click();

  // The settings keep the reason.
  const settings = (await (await fetch(`${host.url}ipc/get_settings`, { method: "POST", body: "{}" })).json()) as {
    sign_reason: string;
  };
  expect(settings.sign_reason).toBe("I approve");

  // A copy changed inside the signed bytes.
  const bytes = fs.readFileSync(signed);
  const at = bytes.indexOf("(Page 1)");
  expect(at).toBeGreaterThan(0);
  bytes[at + 2] = "b".charCodeAt(0);
  const tampered = path.join(viewer.dir, "tampered.pdf");
  fs.writeFileSync(tampered, bytes);
  await host.control("dialog", { answers: [[tampered]] });
  await page.click("#btn-new-tab");
  await expect(page.locator("#tabs .tab-name")).toHaveText(["contract.pdf", "contract (signed).pdf", "tampered.pdf"]);
  await expect(bar).toHaveClass(/tone-bad/);
  await expect(page.locator("#sig-text")).toHaveText(
    "Signed by Test Signer: the signature is not valid (the document or the signature was altered).",
  );
  await page.click("#sig-details");
  await expect(page.locator("#dialog .sig-detail")).toHaveClass(/tone-bad/);
  await expect(page.locator("#dialog .sig-detail")).toContainText(
    "The signed content does not match: it was altered after signing, or the signature is damaged.",
  );
  await button(page, "Close").click();

  // Hiding the bar lasts for this tab only.
  await page.click("#sig-close");
  await expect(bar).toBeHidden();
  await page.locator("#tabs .tab", { hasText: "contract (signed).pdf" }).click();
  await expect(bar).toHaveClass(/tone-good/);

  // Remove the signing ID.
  await openSign(page);
  await page.keyboard.press("Enter");
  await expect(dialogTitle(page)).toHaveText("Sign with a certificate");
  await page
    .locator("#dialog .cert-row", { hasText: "Test Signer" })
    .getByRole("button", { name: "Remove the signing ID Test Signer" })
    .click();
  await expect(dialogTitle(page)).toHaveText("Remove this signing ID?");
  await expect(page.locator("#dialog .dialog-text")).toContainText(
    "\u201cTest Signer\u201d and its key will be removed",
  );
  await button(page, "Remove").click();
  await expect(dialogTitle(page)).toHaveText("Sign with a certificate");
  await expect(page.locator("#dialog .cert-row")).toHaveCount(0);
  await expect(page.locator("#dialog .cert-list")).toContainText("No certificate that can sign was found.");
  await button(page, "Cancel").click();
  await expect(page.locator("#dialog")).toBeHidden();
  expect(execFileSync("certutil", ["-L", "-d", `sql:${home}/.pki/nssdb`]).toString()).not.toContain(
    "Vellora signing ID",
  );
});

test("a locked certificate database asks for its password; a wrong one is asked again, a cancel makes nothing", async ({
  page,
  viewer,
}) => {
  const home = nssHome(viewer.dir, "db-pass");
  const file = makePdf(viewer.dir, "letter.pdf", pages(1));
  const host = await viewer.launch([file], { HOME: home });
  await expect(page.locator('#content .page[data-page="1"] canvas.base')).toHaveCount(1);

  // Nothing queued: the question is cancelled and the new ID is not made.
  await openSign(page);
  await page.keyboard.press("Enter");
  await expect(dialogTitle(page)).toHaveText("Sign with a certificate");
  await page.click("#sign-new-id");
  await page.fill("#id-name", "Locked Out");
  await button(page, "Create").click();
  await expect(page.locator("#dialog .dialog-error")).toHaveText("The signing ID could not be made.");
  await button(page, "Cancel").click();
  await expect(dialogTitle(page)).toHaveText("Sign with a certificate");

  // A wrong password, then the right one.
  const before = ((await host.control("password_asked")) as unknown[]).length;
  await host.control("password", { answers: ["wrong", "db-pass", "db-pass", "db-pass", "db-pass"] });
  await page.click("#sign-new-id");
  await page.fill("#id-name", "Unlocked");
  await button(page, "Create").click();
  await expect(page.locator("#toast")).toHaveText("Signing ID \u201cUnlocked\u201d created.", { timeout: 60_000 });
  await expect(page.locator("#dialog .cert-row", { hasText: "Unlocked" })).toHaveCount(1);
  const asked = ((await host.control("password_asked")) as { token: string; retry: boolean }[]).slice(before);
  expect(asked.length).toBeGreaterThanOrEqual(2);
  expect(asked[0]!.retry).toBe(false);
  expect(asked[1]!.retry).toBe(true);
  expect(asked[0]!.token).toMatch(/NSS/);
  await button(page, "Cancel").click();
});

test("a reason of 199 letters and an emoji is kept whole, and the settings still save", async ({ page, viewer }) => {
  const emoji = "\u{1F600}"; // two UTF-16 units
  const reason = "a".repeat(199) + emoji;
  const folder = path.join(viewer.dir, "config", "com.orvane.vellora");
  fs.mkdirSync(folder, { recursive: true });
  const stored = path.join(folder, "settings.json");
  fs.writeFileSync(stored, JSON.stringify({ sign_reason: reason, sign_location: "b".repeat(250) }));
  const file = makePdf(viewer.dir, "reason.pdf", pages(1));
  await viewer.launch([file], { HOME: nssHome(viewer.dir, null) });
  await expect(page.locator('#content .page[data-page="1"] canvas.base')).toHaveCount(1);

  // A later change saves all eight settings, the reason among them.
  await page.click("#btn-more");
  await page.click("#menu-night");
  await expect(page.locator("#content")).toHaveClass(/\bnight\b/);
  await expect.poll(() => (JSON.parse(fs.readFileSync(stored, "utf8")) as { night: boolean }).night).toBe(true);
  const saved = JSON.parse(fs.readFileSync(stored, "utf8")) as { sign_reason: string; sign_location: string };
  expect(saved.sign_reason).toBe(reason);
  expect(saved.sign_location).toBe("b".repeat(200));

  // The dialog's field holds 200 characters, however many UTF-16 units they take.
  await openSign(page);
  await page.keyboard.press("Enter");
  await expect(dialogTitle(page)).toHaveText("Sign with a certificate");
  const field = page.locator("#sign-reason");
  await expect(field).toHaveValue(reason);
  await field.press("End");
  await page.keyboard.type("b");
  await expect(field).toHaveValue(reason);
  await field.fill("");
  await page.keyboard.insertText(emoji.repeat(250));
  await expect(field).toHaveValue(emoji.repeat(200));
  await button(page, "Cancel").click();
});
