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

test("the colour set follows the attribute, and the system when there is none", async ({ page }) => {
  await page.emulateMedia({ colorScheme: "dark" });
  await page.goto("/");
  const set = (v: string | null) =>
    page.evaluate((value) => {
      if (value === null) document.documentElement.removeAttribute("data-theme");
      else document.documentElement.setAttribute("data-theme", value);
    }, v);
  const light = "rgb(232, 234, 237)";
  const dark = "rgb(32, 33, 36)";
  await set(null);
  expect(await BG(page)).toBe(dark);
  await set("system");
  expect(await BG(page)).toBe(dark);
  await set("light");
  expect(await BG(page)).toBe(light);
  await page.emulateMedia({ colorScheme: "light" });
  await set("system");
  expect(await BG(page)).toBe(light);
  await set("dark");
  expect(await BG(page)).toBe(dark);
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
    await page.evaluate((value) => {
      if (value === null) document.documentElement.removeAttribute("data-theme");
      else document.documentElement.setAttribute("data-theme", value);
    }, attr);
    const shown = await page.evaluate(() =>
      [...document.querySelectorAll("#btn-theme svg")]
        .filter((el) => getComputedStyle(el).display !== "none")
        .map((el) => el.getAttribute("class")),
    );
    expect(shown).toEqual([icon]);
  }
});
