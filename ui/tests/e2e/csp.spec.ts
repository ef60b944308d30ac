import { test, expect } from "./host";

test.describe("content security policy", () => {
  test.beforeEach(async ({ page }) => {
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { cspSeen: string[] }).cspSeen = seen;
      document.addEventListener("securitypolicyviolation", (e) => {
        seen.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });
  });

  test("the page loads without a violation and serves the policy as a header", async ({ page }) => {
    const errors: string[] = [];
    page.on("console", (msg) => {
      if (msg.type() === "error") errors.push(msg.text());
    });
    const response = await page.goto("/");
    const policy = response!.headers()["content-security-policy"] ?? "";
    expect(policy).toContain("default-src 'self'");
    expect(policy).toContain("object-src 'none'");
    await expect(page.locator("#empty")).toBeVisible();
    await expect(page.locator("#empty img.logo")).toHaveJSProperty("naturalWidth", 128);
    expect(await page.evaluate(() => (window as unknown as { cspSeen: string[] }).cspSeen)).toEqual([]);
    expect(errors.filter((e) => /Content Security Policy/i.test(e))).toEqual([]);
  });

  test("a fetch to any other origin is refused by the policy", async ({ page, host }) => {
    await page.goto("/");
    // Another port of the loopback host is another origin; the policy must
    // refuse it before any connection is tried.
    const port = Number(new URL(host.url).port) === 9 ? 10 : 9;
    const outcome = await page.evaluate(async (target) => {
      try {
        await fetch(target, { method: "POST", body: "{}" });
        return "fetched";
      } catch (e) {
        return `refused: ${String(e)}`;
      }
    }, `http://127.0.0.1:${port}/ipc/get_settings`);
    expect(outcome).toMatch(/^refused/);
    const seen = await page.evaluate(() => (window as unknown as { cspSeen: string[] }).cspSeen);
    expect(seen.some((s) => s.startsWith("connect-src"))).toBe(true);
  });

  test("framing another page and inline scripts are refused", async ({ page }) => {
    await page.goto("/");
    await page.evaluate(() => {
      const frame = document.createElement("iframe");
      frame.src = "http://127.0.0.1:9/";
      document.body.appendChild(frame);
      const script = document.createElement("script");
      script.textContent = "window.inlineRan = true;";
      document.body.appendChild(script);
    });
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { cspSeen: string[] }).cspSeen))
      .toEqual(expect.arrayContaining([expect.stringMatching(/^frame-src/), expect.stringMatching(/^script-src/)]));
    expect(await page.evaluate(() => window.inlineRan)).toBeUndefined();
  });
});
