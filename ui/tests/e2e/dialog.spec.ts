import { test, expect, loadHarness } from "./host";

// Each test shows dialogs through its own ModalDialog on the page's layer,
// with the keys routed to it the way the page's keyboard map does.
test.beforeEach(async ({ page }) => {
  // The application stays out: its own key routing and event poll would
  // compete with the instances these tests drive.
  await page.route(/\/assets\/index-[^/]*\.js$/, (route) => route.abort());
  await page.goto("/");
  await loadHarness(page);
  await page.evaluate(() => {
    const dialog = new window.vl.ModalDialog(document.getElementById("dialog")!);
    window.dialog = dialog;
    window.closedCount = 0;
    dialog.onClosed = () => {
      window.closedCount = (window.closedCount as number) + 1;
    };
    // The window's capture phase runs before the page's own key routing.
    window.addEventListener(
      "keydown",
      (e) => {
        if (dialog.isOpen) dialog.handleKey(e);
      },
      true,
    );
    window.results = [];
    window.showForm = (onButton?: unknown) => {
      const v = window.vl;
      const field = document.createElement("input");
      field.id = "t-field";
      field.className = "field dialog-field";
      const locked = document.createElement("input");
      locked.id = "t-locked";
      locked.type = "checkbox";
      locked.disabled = true;
      const radio = v.radioRow("pick", "one", "One", true);
      const p = (window.dialog as InstanceType<typeof v.ModalDialog>).show({
        title: "A title",
        body: [v.dialogText("Some text"), v.dialogForm([field, locked, radio.label]), v.dialogError()],
        buttons: [
          { label: "Cancel", value: "cancel" },
          { label: "Other", value: "other" },
          { label: "Go", value: "go", primary: true },
        ],
        focus: field,
        onButton: onButton as ((value: string) => boolean | Promise<boolean>) | undefined,
      });
      p.then((value) => (window.results as unknown[]).push(value));
      return null;
    };
  });
});

const results = (page: import("@playwright/test").Page) => page.evaluate(() => window.results);

test("Enter in a text field chooses the primary button; on a button it presses that one", async ({ page }) => {
  await page.evaluate(() => (window.showForm as () => void)());
  await expect(page.locator("#dialog")).toBeVisible();
  await expect(page.locator("#dialog-title")).toHaveText("A title");
  await expect(page.locator("#t-field")).toBeFocused();
  await page.keyboard.type("abc");
  await page.keyboard.press("Enter");
  await expect.poll(() => results(page)).toEqual(["go"]);
  await expect(page.locator("#dialog")).toBeHidden();
  expect(await page.evaluate(() => window.closedCount)).toBe(1);

  await page.evaluate(() => (window.showForm as () => void)());
  await page.locator("#dialog button", { hasText: "Other" }).focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => results(page)).toEqual(["go", "other"]);

  await page.evaluate(() => (window.showForm as () => void)());
  await page.keyboard.press("Escape");
  await expect.poll(() => results(page)).toEqual(["go", "other", null]);
});

test("a second dialog resolves the first with null before it shows", async ({ page }) => {
  await page.evaluate(() => (window.showForm as () => void)());
  await page.evaluate(() => (window.showForm as () => void)());
  await expect.poll(() => results(page)).toEqual([null]);
  await expect(page.locator("#dialog")).toBeVisible();
  await page.locator("#dialog button", { hasText: "Cancel" }).click();
  await expect.poll(() => results(page)).toEqual([null, null]);
});

test("the backdrop closes a dismissable dialog, but not a press on the card", async ({ page }) => {
  await page.evaluate(() => (window.showForm as () => void)());
  await page.locator("#dialog-title").click();
  await expect(page.locator("#dialog")).toBeVisible();
  await page.mouse.click(5, 5);
  await expect.poll(() => results(page)).toEqual([null]);
});

test("busy: a late answer locks the dialog and restores the controls", async ({ page }) => {
  await page.evaluate(() => {
    window.answers = [];
    (window.showForm as (f: unknown) => void)(
      () => new Promise<boolean>((resolve) => (window.answers as unknown[]).push(resolve)),
    );
  });
  await page.locator("#dialog button", { hasText: "Go" }).click();
  await expect(page.locator("#dialog button", { hasText: "Go" })).toBeDisabled();
  await expect(page.locator("#t-field")).toBeDisabled();
  expect(await page.evaluate(() => (window.dialog as { busy: boolean }).busy)).toBe(true);

  // Escape, the backdrop and the buttons are without effect while busy.
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 5);
  await page.evaluate(() => (window.dialog as { choose(v: string): void }).choose("cancel"));
  await expect(page.locator("#dialog")).toBeVisible();
  expect(await page.evaluate(() => (window.answers as unknown[]).length)).toBe(1);

  // A refusal leaves it open with the old states back.
  await page.evaluate(() => (window.answers as ((ok: boolean) => void)[])[0](false));
  await expect(page.locator("#dialog button", { hasText: "Go" })).toBeEnabled();
  await expect(page.locator("#t-field")).toBeEnabled();
  await expect(page.locator("#t-locked")).toBeDisabled();
  expect(await page.evaluate(() => document.querySelectorAll("#dialog [data-was-disabled]").length)).toBe(0);

  // Enter in the field goes through onButton too; true closes.
  await page.locator("#t-field").focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => page.evaluate(() => (window.answers as unknown[]).length)).toBe(2);
  await page.evaluate(() => (window.answers as ((ok: boolean) => void)[])[1](true));
  await expect.poll(() => results(page)).toEqual(["go"]);
});

test("a failing late answer ends the busy state and keeps the dialog", async ({ page }) => {
  await page.evaluate(() => (window.showForm as (f: unknown) => void)(() => Promise.reject(new Error("boom"))));
  await page.locator("#dialog button", { hasText: "Go" }).click();
  await expect(page.locator("#dialog button", { hasText: "Go" })).toBeEnabled();
  await expect(page.locator("#dialog")).toBeVisible();
  expect(await page.evaluate(() => (window.dialog as { busy: boolean }).busy)).toBe(false);
});

test("Tab and Shift+Tab keep the focus inside the card", async ({ page }) => {
  await page.evaluate(() => (window.showForm as () => void)());
  const inside = () => page.evaluate(() => document.querySelector("#dialog .card")!.contains(document.activeElement));
  // field, radio, Cancel, Other, Go (the locked checkbox is skipped).
  for (let i = 0; i < 7; i++) {
    await page.keyboard.press("Tab");
    expect(await inside()).toBe(true);
  }
  await page.locator("#dialog button", { hasText: "Go" }).focus();
  await page.keyboard.press("Tab");
  await expect(page.locator("#t-field")).toBeFocused();
  await page.keyboard.press("Shift+Tab");
  await expect(page.locator("#dialog button", { hasText: "Go" })).toBeFocused();
  await page.locator("#scroller").focus();
  await page.keyboard.press("Tab");
  await expect(page.locator("#t-field")).toBeFocused();
});

test("the link prompt shows the site and warns about look-alike hosts", async ({ page }) => {
  await page.evaluate(() => {
    const v = window.vl;
    const prompt = new v.LinkPrompt(document.getElementById("modal")!);
    window.prompt2 = prompt;
    window.answer = "pending";
    prompt
      .confirm(
        "Open this link in your browser?",
        "http://xn--pple-43d.com/a",
        "Open link",
        v.linkHost("http://xn--pple-43d.com/a"),
      )
      .then((ok) => (window.answer = ok));
  });
  await expect(page.locator("#modal")).toBeVisible();
  await expect(page.locator("#modal-cancel")).toBeFocused();
  await expect(page.locator("#modal-site")).toContainText("Site: xn--pple-43d.com");
  await expect(page.locator("#modal-site .warn")).toBeVisible();
  await expect(page.locator("#modal-ok")).toHaveText("Open link");
  await page.locator("#modal-ok").click();
  await expect.poll(() => page.evaluate(() => window.answer)).toBe(true);

  await page.evaluate(() => {
    (window.prompt2 as InstanceType<typeof window.vl.LinkPrompt>)
      .confirm("Write an e-mail to this address?", "mailto:a@b.c", "Open e-mail", null)
      .then((ok) => (window.answer = ok));
  });
  await expect(page.locator("#modal-site")).toBeHidden();
  await page.mouse.click(5, 5);
  await expect.poll(() => page.evaluate(() => window.answer)).toBe(false);
});

test("a toast is replaced by the next and stays 3.5 s from its own start", async ({ page }) => {
  const start = new Date("2026-01-01T00:00:00Z");
  await page.clock.install({ time: start });
  await page.goto("/");
  await loadHarness(page);
  // An installed clock still moves with real time, which a busy machine
  // stretches between the steps below: it moves only when told from here on.
  await page.clock.pauseAt(new Date(start.getTime() + 3_600_000));
  // A toast line of its own: the page may show its own messages meanwhile.
  await page.evaluate(() => {
    const line = document.createElement("div");
    line.id = "test-toast";
    document.body.appendChild(line);
    window.toaster = new window.vl.Toast(line);
    (window.toaster as { show(t: string): void }).show("first");
  });
  await page.clock.runFor(2000);
  await page.evaluate(() => (window.toaster as { show(t: string): void }).show("second"));
  await expect(page.locator("#test-toast")).toHaveText("second");
  await page.clock.runFor(3000);
  await expect(page.locator("#test-toast")).toHaveClass(/\bshow\b/);
  await page.clock.runFor(600);
  await expect(page.locator("#test-toast")).not.toHaveClass(/\bshow\b/);
});
