import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFLATED_BYTES, invokeCommand, invokeShell, toCommandError } from "../../src/client/command";
import { BackendClient, dropNotice, pathList } from "../../src/client/backend";

describe("toCommandError", () => {
  it.each([
    [
      "a command error passes unchanged",
      { code: "file_not_found", detail: "x" },
      { code: "file_not_found", detail: "x" },
    ],
    [
      "plain text becomes internal",
      "invalid args `doc` for command `close_document`",
      { code: "internal", detail: "invalid args `doc` for command `close_document`" },
    ],
    ["a code that is not text", { code: 5, detail: "x" }, { code: "internal", detail: '{"code":5,"detail":"x"}' }],
    ["an Error", new TypeError("Failed to fetch"), { code: "internal", detail: "Failed to fetch" }],
    ["null", null, { code: "internal", detail: "null" }],
    ["a number", 42, { code: "internal", detail: "42" }],
  ])("%s", (_name, value, expected) => {
    expect(toCommandError(value)).toEqual(expected);
  });

  it("keeps the very same object", () => {
    const err = { code: "cancelled", detail: "" };
    expect(toCommandError(err)).toBe(err);
  });
});

type Reply = { status: number; type: string; body: string | Uint8Array } | Error;

function stubFetch(reply: Reply) {
  const calls: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    if (reply instanceof Error) throw reply;
    return new Response(reply.body as BodyInit, { status: reply.status, headers: { "Content-Type": reply.type } });
  });
  return calls;
}

const settle = (p: Promise<unknown>) =>
  p.then(
    (value) => ({ value }),
    (error: unknown) => ({ error }),
  );

describe("invokeCommand", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("posts the arguments as JSON to /ipc/<name>", async () => {
    const calls = stubFetch({ status: 200, type: "application/json", body: '{"theme":"dark"}' });
    expect(await invokeCommand("get_settings", {})).toEqual({ theme: "dark" });
    await invokeShell("set_title", { title: "a" });
    expect(calls[0].url).toBe("/ipc/get_settings");
    expect(calls[0].init.method).toBe("POST");
    expect(calls[0].init.body).toBe("{}");
    expect(calls[1].url).toBe("/shell/set_title");
  });

  it.each<[string, Reply, unknown]>([
    ["null reply", { status: 200, type: "application/json", body: "null" }, { value: null }],
    ["empty body", { status: 200, type: "application/json", body: "" }, { value: null }],
    ["boolean reply", { status: 200, type: "application/json", body: "true" }, { value: true }],
    [
      "command error",
      { status: 400, type: "application/json", body: '{"code":"file_not_found","detail":"gone"}' },
      { error: { code: "file_not_found", detail: "gone" } },
    ],
    [
      "shell text as a JSON string",
      { status: 400, type: "application/json", body: '"command nope not found"' },
      { error: { code: "internal", detail: "command nope not found" } },
    ],
    [
      "shell text as plain text",
      { status: 500, type: "text/plain", body: "boom" },
      { error: { code: "internal", detail: "boom" } },
    ],
    [
      "an object without code",
      { status: 400, type: "application/json", body: '{"message":"x"}' },
      { error: { code: "internal", detail: '{"message":"x"}' } },
    ],
    [
      "a success that is not JSON",
      { status: 200, type: "text/html", body: "<html>" },
      { error: { code: "internal", detail: "unreadable reply: <html>" } },
    ],
    ["network failure", new TypeError("Failed to fetch"), { error: { code: "internal", detail: "Failed to fetch" } }],
  ])("%s", async (_name, reply, expected) => {
    stubFetch(reply);
    expect(await settle(invokeCommand("x", {}))).toEqual(expected);
  });

  it("hands raw bytes back for a binary reply", async () => {
    stubFetch({ status: 200, type: "application/octet-stream", body: new Uint8Array([86, 76, 82, 49]) });
    const value = await invokeCommand("render_page", {});
    expect(value).toBeInstanceOf(Uint8Array);
    expect(Array.from(value as Uint8Array)).toEqual([86, 76, 82, 49]);
  });

  it("hands a page image's PNG to the image decoder as it came", async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 1, 2, 3]);
    stubFetch({ status: 200, type: "image/png", body: png });
    const value = await invokeCommand("render_page", {});
    expect(value).toBeInstanceOf(Blob);
    expect(Array.from(new Uint8Array(await (value as Blob).arrayBuffer()))).toEqual(Array.from(png));
  });

  it("inflates a deflated binary reply back to its bytes", async () => {
    const bytes = new Uint8Array(300_000).map((_, i) => (i % 4 === 3 ? 255 : i % 7 ? 255 : 0));
    const packed = new Uint8Array(
      await new Response(new Blob([bytes]).stream().pipeThrough(new CompressionStream("deflate"))).arrayBuffer(),
    );
    expect(packed.length).toBeLessThan(bytes.length / 10);
    stubFetch({ status: 200, type: DEFLATED_BYTES, body: packed });
    const value = await invokeCommand("render_page", {});
    expect(value).toBeInstanceOf(Uint8Array);
    // One pass over the bytes: a deep equality of 300,000 elements takes seconds on a busy machine.
    const got = value as Uint8Array;
    expect(got.length).toBe(bytes.length);
    expect(got.findIndex((b, i) => b !== bytes[i])).toBe(-1);
  });

  it("a deflated reply that is not a zlib stream is a command error", async () => {
    stubFetch({ status: 200, type: DEFLATED_BYTES, body: new Uint8Array([1, 2, 3, 4]) });
    const got = await settle(invokeCommand("render_page", {}));
    expect(got).toHaveProperty("error.code", "internal");
  });
});

describe("page images", () => {
  afterEach(() => vi.unstubAllGlobals());

  const request = {
    doc: 1,
    page: 0,
    rotation: 0,
    page_width: 3,
    page_height: 2,
    tile: null,
    night: false,
    print: false,
  } as const;

  it("a render withdrawn while its image decodes is cancelled, not handed over", async () => {
    // The web view's image decoder, finishing when the test says.
    const decodes: (() => void)[] = [];
    vi.stubGlobal(
      "Image",
      class {
        src = "";
        naturalWidth = 3;
        naturalHeight = 2;
        decode() {
          return new Promise<void>((done) => decodes.push(done));
        }
      },
    );
    stubFetch({ status: 200, type: "image/png", body: new Uint8Array([0x89, 0x50, 0x4e, 0x47]) });
    const backend = new BackendClient();
    const kept = settle(backend.render(1, request, "visible"));
    const withdrawn = settle(backend.render(2, request, "visible"));
    await vi.waitFor(() => expect(decodes.length).toBe(2));
    backend.cancelRender(2);
    for (const done of decodes) done();
    expect(await withdrawn).toEqual({ error: { code: "cancelled", detail: "withdrawn" } });
    expect(await kept).toMatchObject({ value: { width: 3, height: 2 } });
  });
});

describe("open dialog replies and drop notices", () => {
  it.each([
    [
      ["/a.pdf", "/b.pdf"],
      ["/a.pdf", "/b.pdf"],
    ],
    ["/a.pdf", ["/a.pdf"]],
    [null, []],
    [{ path: "/a.pdf" }, []],
    [["/a.pdf", 3], ["/a.pdf"]],
  ])("%j gives %j", (reply, list) => {
    expect(pathList(reply)).toEqual(list);
  });

  it.each([
    [
      { type: "enter", position: { x: 1, y: 2 } },
      { type: "over", paths: [] },
    ],
    [
      { type: "over", position: { x: 1, y: 2 } },
      { type: "over", paths: [] },
    ],
    [
      { type: "drop", paths: ["/a.pdf"], position: { x: 1, y: 2 } },
      { type: "drop", paths: ["/a.pdf"] },
    ],
    [{ type: "drop" }, { type: "drop", paths: [] }],
    [{ type: "leave" }, { type: "leave", paths: [] }],
    [null, { type: "leave", paths: [] }],
  ])("%j gives %j", (payload, notice) => {
    expect(dropNotice(payload)).toEqual(notice);
  });
});
