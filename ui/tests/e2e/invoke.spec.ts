import { test, expect, loadHarness, writeSamplePdf } from "./host";

const NO_COMMANDS = "the test host has no command layer linked";

test.beforeEach(async ({ page }) => {
  // The application stays out: its own key routing and event poll would
  // compete with the instances these tests drive.
  await page.route(/\/assets\/index-[^/]*\.js$/, (route) => route.abort());
  await page.goto("/");
  await loadHarness(page);
});

test("a JSON reply resolves with its value", async ({ page, host }) => {
  test.skip(!host.commands, NO_COMMANDS);
  const settings = await page.evaluate(() => window.vl.invokeCommand("get_settings", {}));
  expect(settings).toMatchObject({
    theme: expect.stringMatching(/^(system|light|dark)$/),
    auto_reload: expect.any(Boolean),
  });
});

const settleIn = async (page: import("@playwright/test").Page, name: string, args: object) =>
  page.evaluate(
    ([n, a]) =>
      window.vl.invokeCommand(n as string, a as object).then(
        (value) => ({ ok: true, value }) as const,
        (error) => ({ ok: false, error }) as const,
      ),
    [name, args] as const,
  );

test("the shell's own refusals become internal with their text", async ({ page }) => {
  for (const name of ["no_such_command", "Get_Settings"]) {
    const r = await settleIn(page, name, {});
    expect(r).toMatchObject({ ok: false, error: { code: "internal", detail: expect.stringMatching(/\S/) } });
  }
});

test("a command error passes unchanged; an argument error is internal", async ({ page, host }) => {
  test.skip(!host.commands, NO_COMMANDS);
  const missing = await settleIn(page, "open_document", { path: "/nonexistent/vl-missing.pdf", password: null });
  expect(missing).toMatchObject({ ok: false, error: { code: "file_not_found", detail: expect.any(String) } });
  const badArgs = await settleIn(page, "open_document", {});
  expect(badArgs).toMatchObject({ ok: false, error: { code: "internal", detail: expect.stringMatching(/path/) } });
});

test("a page image comes back as a PNG and draws as the page", async ({ page, host }) => {
  test.skip(!host.commands, NO_COMMANDS);
  const file = writeSamplePdf(host.dir);
  const result = await page.evaluate(async (path) => {
    const backend = new window.vl.BackendClient();
    const info = await backend.openDocument(path, "");
    const request = {
      doc: info.doc_id,
      page: 0,
      rotation: 0,
      page_width: 100,
      page_height: 50,
      tile: null,
      night: false,
      print: false,
    };
    const raw = await window.vl.invokeCommand("render_page", { requestId: 7, request, priority: "visible" });
    const image = await backend.render(8, request, "visible");
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const ctx = canvas.getContext("2d")!;
    image.drawTo(ctx);
    const pixels = ctx.getImageData(0, 0, image.width, image.height).data;
    let opaque = true;
    let dark = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      opaque &&= pixels[i + 3] === 255;
      if (pixels[i]! < 128) dark++;
    }
    const outOfRange = await backend.render(9, { ...request, page: 5 }, "visible").then(
      () => null,
      (e: { code: string }) => e.code,
    );
    await backend.closeDocument(info.doc_id);
    return {
      rawType: (raw as Blob).type,
      rawSignature: Array.from(new Uint8Array(await (raw as Blob).slice(0, 8).arrayBuffer())),
      width: image.width,
      height: image.height,
      opaque,
      inked: dark > 0 && dark < pixels.length / 4,
      outOfRange,
    };
  }, file);
  expect(result).toEqual({
    rawType: "image/png",
    rawSignature: [0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10],
    width: 100,
    height: 50,
    opaque: true,
    inked: true,
    outOfRange: "page_out_of_range",
  });
});

test("the open dialog always hands back a list", async ({ page, host }) => {
  await host.control("dialog", { answers: [["/tmp/a.pdf", "/tmp/b.pdf"], "/tmp/c.pdf", null] });
  const lists = await page.evaluate(async () => {
    const backend = new window.vl.BackendClient();
    return [await backend.pickFiles(), await backend.pickFiles(), await backend.pickFiles()];
  });
  expect(lists).toEqual([["/tmp/a.pdf", "/tmp/b.pdf"], ["/tmp/c.pdf"], []]);
});

test("shell events reach the listeners through the long poll", async ({ page, host }) => {
  await page.evaluate(() => {
    const got: unknown[] = [];
    window.got = got;
    window.listened = 0;
    window.polling = 0;
    // Count the registrations the host has answered (events for names nobody
    // listens to yet would be dropped) and the polls out at the host.
    const original = window.fetch.bind(window);
    window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      const poll = String(input).includes("/shell/poll_events");
      if (poll) window.polling = (window.polling as number) + 1;
      try {
        const response = await original(input, init);
        if (String(input).includes("/shell/listen")) window.listened = (window.listened as number) + 1;
        return response;
      } finally {
        if (poll) window.polling = (window.polling as number) - 1;
      }
    };
    const backend = new window.vl.BackendClient();
    backend.onOpenFiles(() => got.push("open-files"));
    backend.onFileDrop((notice) => got.push(notice));
  });
  await expect.poll(() => page.evaluate(() => window.listened)).toBe(2);
  // The host hands an event to no poll a closed page of an earlier test left
  // there, and counts only live polls: each event is raised once this page's
  // poll is out and the host holds it, so that each arrives in a batch of its
  // own.
  const pollParked = async () => {
    await expect.poll(() => page.evaluate(() => window.polling)).toBe(1);
    await expect.poll(async () => (await host.control("polls", {})) as number).toBeGreaterThan(0);
  };
  const events = [
    { event: "drag", payload: { type: "enter", position: { x: 1, y: 2 } } },
    { event: "drag", payload: { type: "drop", paths: ["/tmp/x.pdf"], position: { x: 1, y: 2 } } },
    { event: "drag", payload: { type: "leave" } },
    { event: "open-files", payload: null },
  ];
  for (const [i, event] of events.entries()) {
    await pollParked();
    await host.control("event", event);
    await expect.poll(() => page.evaluate(() => (window.got as unknown[]).length)).toBe(i + 1);
  }
  expect(await page.evaluate(() => window.got)).toEqual([
    { type: "over", paths: [] },
    { type: "drop", paths: ["/tmp/x.pdf"] },
    { type: "leave", paths: [] },
    "open-files",
  ]);
});
