import { test, expect } from "./host";

// What the boot script leaves on the root before the module runs, for each
// stored value; `throws` makes every storage access fail.
const CASES: { stored: string | null | "throws"; attr: string | null }[] = [
  { stored: "light", attr: "light" },
  { stored: "dark", attr: "dark" },
  { stored: "system", attr: null },
  { stored: "Dark", attr: null },
  { stored: " light", attr: null },
  { stored: null, attr: null },
  { stored: "throws", attr: null },
];

for (const { stored, attr } of CASES) {
  test(`boot script with stored ${JSON.stringify(stored)} sets ${JSON.stringify(attr)}`, async ({ page }) => {
    await page.addInitScript((value) => {
      if (value === "throws") {
        Object.defineProperty(window, "localStorage", {
          get() {
            throw new DOMException("storage denied", "SecurityError");
          },
        });
      } else if (value !== null) {
        window.localStorage.setItem("vellora.theme", value);
      } else {
        window.localStorage.removeItem("vellora.theme");
      }
      // The module runs after "interactive"; the boot script before it.
      document.addEventListener("readystatechange", () => {
        if (document.readyState === "interactive") {
          (window as unknown as { bootTheme: string | null }).bootTheme =
            document.documentElement.getAttribute("data-theme");
        }
      });
    }, stored);
    await page.goto("/");
    await expect(page.locator("#empty")).toBeVisible();
    expect(await page.evaluate(() => (window as unknown as { bootTheme: string | null }).bootTheme)).toBe(attr);
  });
}

const BG = (page: import("@playwright/test").Page) =>
  page.evaluate(() => getComputedStyle(document.body).backgroundColor);

// The page applies the stored theme again once its settings arrive, which on
// a busy machine can come after a test has set the attribute: a test sets it
// and reads what it shows until the two agree.
const setAttr = (page: import("@playwright/test").Page, v: string | null) =>
  page.evaluate((value) => {
    if (value === null) document.documentElement.removeAttribute("data-theme");
    else document.documentElement.setAttribute("data-theme", value);
  }, v);

test("the colour set follows the attribute, and the system when there is none", async ({ page }) => {
  await page.emulateMedia({ colorScheme: "dark" });
  await page.goto("/");
  const shows = (v: string | null, colour: string) =>
    expect
      .poll(async () => {
        await setAttr(page, v);
        return BG(page);
      })
      .toBe(colour);
  const light = "rgb(232, 234, 237)";
  const dark = "rgb(32, 33, 36)";
  await shows(null, dark);
  await shows("system", dark);
  await shows("light", light);
  await page.emulateMedia({ colorScheme: "light" });
  await shows("system", light);
  await shows("dark", dark);
});

test("the theme button shows exactly one icon in every state", async ({ page }) => {
  await page.goto("/");
  for (const [scheme, attr, icon] of [
    ["light", null, "icon-system"],
    ["dark", "system", "icon-system"],
    ["dark", "light", "icon-light"],
    ["light", "dark", "icon-dark"],
  ] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await expect
      .poll(async () => {
        await setAttr(page, attr);
        return page.evaluate(() =>
          [...document.querySelectorAll("#btn-theme svg")]
            .filter((el) => getComputedStyle(el).display !== "none")
            .map((el) => el.getAttribute("class")),
        );
      })
      .toEqual([icon]);
  }
});
