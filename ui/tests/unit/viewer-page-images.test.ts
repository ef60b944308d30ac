import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PageBox, PageLayout, Rotation } from "../../src/viewer/layout";
import { keyHoldMs, NEAR_REST_MS, PageImages, type ImageHost, type PageView } from "../../src/viewer/page-images";
import type { PageImageData, RenderPriority, RenderRequest, ViewerBackend } from "../../src/viewer/types";

// A few stand-ins for the DOM pieces the scheduler touches, so its rules run
// in plain Node.
class FakeEl {
  children: FakeEl[] = [];
  parentNode: FakeEl | null = null;
  classes = new Set<string>();
  attrs = new Map<string, string>();
  style: Record<string, string> = {};
  title = "";
  dataset: Record<string, string> = {};
  width = 0;
  height = 0;
  className = "";
  classList = {
    add: (c: string) => this.classes.add(c),
    remove: (c: string) => this.classes.delete(c),
    contains: (c: string) => this.classes.has(c),
  };
  get firstChild(): FakeEl | null {
    return this.children[0] ?? null;
  }
  getContext() {
    return {};
  }
  insertBefore(child: FakeEl, ref: FakeEl | null) {
    child.parentNode = this;
    const at = ref ? this.children.indexOf(ref) : -1;
    if (at < 0) this.children.push(child);
    else this.children.splice(at, 0, child);
  }
  replaceChild(child: FakeEl, old: FakeEl) {
    this.children[this.children.indexOf(old)] = child;
    child.parentNode = this;
    old.parentNode = null;
  }
  remove() {
    if (!this.parentNode) return;
    const p = this.parentNode;
    p.children = p.children.filter((c) => c !== this);
    this.parentNode = null;
  }
  removeAttribute(name: string) {
    if (name === "title") this.title = "";
  }
}

interface Call {
  id: number;
  request: RenderRequest;
  priority: RenderPriority;
  resolve: (img: PageImageData) => void;
  reject: (err: unknown) => void;
}

function image(w: number, h: number): PageImageData {
  return { width: w, height: h, drawTo() {} };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

class Harness implements ImageHost {
  calls: Call[] = [];
  cancelled: number[] = [];
  marks: string[] = [];
  updates = 0;
  firstPaints = 0;
  /** Whether the file changed since it was opened, as the frame finds it. */
  doc = {
    doc_id: 7,
    page_count: 2,
    page_sizes: [
      [612, 792],
      [612, 792],
    ] as [number, number][],
  };
  layout: PageLayout;
  rotation: Rotation = 0;
  night = false;
  current = 0;
  views = new Map<number, PageView>();
  images: PageImages;
  backend: ViewerBackend = {
    render: (id, request, priority) =>
      new Promise((resolve, reject) => this.calls.push({ id, request, priority, resolve, reject })),
    cancelRender: (id) => this.cancelled.push(id),
    mark: (name) => this.marks.push(name),
  };

  constructor(boxes: PageBox[]) {
    this.layout = { pages: boxes, width: 1000, height: 5000, scale: 1, dpr: 1, rotation: 0 };
    this.images = new PageImages(this);
    boxes.forEach((_, i) => this.views.set(i, this.view(i)));
  }
  view(index: number): PageView {
    const el = new FakeEl();
    const layer = new FakeEl();
    el.insertBefore(layer, null);
    return {
      index,
      el: el as unknown as HTMLElement,
      layer: layer as unknown as HTMLElement,
      overlayKey: "",
      base: null,
      baseKey: null,
      pendingBase: null,
      failedKey: null,
      tiles: new Map(),
    };
  }
  pageDrawn() {}
  requestUpdate() {
    this.updates++;
  }
  runUpdate() {
    this.updates++;
  }
  firstPaint() {
    this.firstPaints++;
  }
  el(i: number): FakeEl {
    return this.views.get(i)!.el as unknown as FakeEl;
  }
}

const small = (y: number): PageBox => ({ x: 0, y, w: 500, h: 700, pxW: 500, pxH: 700 });
const big: PageBox = { x: 0, y: 0, w: 3000, h: 3000, pxW: 3000, pxH: 3000 };

beforeEach(() => {
  vi.stubGlobal("document", { createElement: () => new FakeEl() });
  vi.stubGlobal("ImageData", class {});
  vi.stubGlobal("requestAnimationFrame", (f: () => void) => setTimeout(f, 0));
});
afterEach(() => vi.unstubAllGlobals());

describe("base images", () => {
  it("asks visible pages first, pages off screen once those on screen have theirs, and reports first-paint marks once", async () => {
    const h = new Harness([small(0), small(712), small(1424)]);
    const pass = () => h.images.schedule([0, 2], [1, 1], { left: 0, top: 712, width: 1000, height: 700 });
    pass();
    expect(h.calls.map((c) => [c.request.page, c.priority])).toEqual([[1, "visible"]]);
    expect(h.calls[0]!.request).toMatchObject({
      doc: 7,
      page_width: 500,
      page_height: 700,
      tile: null,
      night: false,
      print: false,
    });
    pass();
    expect(h.calls.length).toBe(1);
    const updates = h.updates;
    h.calls[0]!.resolve(image(500, 700));
    await flush();
    // The arrival asks for another pass, which asks for the pages around, nearest first.
    expect(h.updates).toBe(updates + 1);
    pass();
    expect(h.calls.map((c) => [c.request.page, c.priority])).toEqual([
      [1, "visible"],
      [0, "near"],
      [2, "near"],
    ]);
    expect(h.calls[1]!.id).toBe(h.calls[0]!.id + 1);
    expect(h.firstPaints).toBe(0);
    h.calls[1]!.resolve(image(500, 700)); // page 0 is the current page
    await flush();
    await flush();
    expect(h.firstPaints).toBe(1);
    const marks = ["render_requested", "render_received", "canvas_filled"];
    expect(h.marks).toEqual([...marks, "render_requested", "render_requested", "render_received", "canvas_filled"]);
    h.calls[2]!.resolve(image(500, 700));
    await flush();
    expect(h.marks.length).toBe(7);
    expect(h.el(1).children[0]!.className).toBe("base");
    // Drawn at this size: nothing is asked again.
    h.images.schedule([0, 2], [0, 2], { left: 0, top: 0, width: 1000, height: 2100 });
    expect(h.calls.length).toBe(3);
  });

  it("a page made current by a key after its image came reports the first paint", async () => {
    const h = new Harness([small(0), small(712)]);
    h.images.schedule([0, 1], [1, 1], { left: 0, top: 712, width: 1000, height: 700 });
    h.calls[0]!.resolve(image(500, 700)); // page 1, while page 0 is current
    await flush();
    await flush();
    expect(h.firstPaints).toBe(0);
    h.current = 1;
    h.images.schedule([0, 1], [1, 1], { left: 0, top: 712, width: 1000, height: 700 });
    await flush();
    expect(h.firstPaints).toBe(1);
    h.images.schedule([0, 1], [1, 1], { left: 0, top: 712, width: 1000, height: 700 });
    await flush();
    expect(h.firstPaints).toBe(1);
  });

  it("a page on screen that cannot be drawn does not keep the pages around waiting", async () => {
    const h = new Harness([small(0), small(712)]);
    const pass = () => h.images.schedule([0, 1], [0, 0], { left: 0, top: 0, width: 1000, height: 700 });
    pass();
    expect(h.calls.length).toBe(1);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    h.calls[0]!.reject({ code: "internal", detail: "x" });
    await flush();
    warn.mockRestore();
    expect(h.updates).toBe(1);
    pass();
    expect(h.calls.map((c) => [c.request.page, c.priority])).toEqual([
      [0, "visible"],
      [1, "near"],
    ]);
  });

  it("a reply that arrives after the page was zoomed again is dropped, the newer request stands", async () => {
    const h = new Harness([small(0)]);
    h.images.ensureBase(h.views.get(0)!, small(0), "visible");
    const zoomed: PageBox = { ...small(0), pxW: 600, pxH: 840, w: 600, h: 840 };
    h.images.ensureBase(h.views.get(0)!, zoomed, "visible");
    expect(h.cancelled).toEqual([h.calls[0]!.id]);
    h.calls[0]!.resolve(image(500, 700));
    await flush();
    expect(h.views.get(0)!.baseKey).toBeNull();
    expect(h.views.get(0)!.pendingBase?.id).toBe(h.calls[1]!.id);
    h.calls[1]!.resolve(image(600, 840));
    await flush();
    expect(h.views.get(0)!.baseKey).toBe("7|0|600x840");
  });

  it.each([
    ["cancelled", 1, ""],
    ["document_not_open", 0, ""],
    ["internal", 1, "This page could not be displayed"],
    ["page_damaged", 1, "This page could not be displayed"],
    ["file_unreadable", 1, "This page could not be displayed"],
  ])("a %s failure: %d updates asked, says %j", async (code, updates, text) => {
    const h = new Harness([small(0)]);
    h.images.ensureBase(h.views.get(0)!, small(0), "visible");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    h.calls[0]!.reject({ code, detail: "x" });
    await flush();
    warn.mockRestore();
    const failed = text !== "";
    expect(h.updates).toBe(updates);
    expect(h.el(0).classes.has("failed")).toBe(failed);
    expect(h.el(0).title).toBe(text);
    h.images.ensureBase(h.views.get(0)!, small(0), "visible");
    // A failed size is not asked again; the others ask again.
    expect(h.calls.length).toBe(failed ? 1 : 2);
  });

  it("removing a page cancels its request, and its late reply is ignored", async () => {
    const h = new Harness([small(0)]);
    const view = h.views.get(0)!;
    h.images.ensureBase(view, small(0), "near");
    h.images.destroyView(view);
    expect(h.cancelled).toEqual([h.calls[0]!.id]);
    expect(h.views.size).toBe(0);
    h.calls[0]!.resolve(image(500, 700));
    await flush();
    expect(view.base).toBeNull();
  });

  it("a turned view drops the drawn base at once, a resized one keeps it until replaced", async () => {
    const h = new Harness([small(0)]);
    const view = h.views.get(0)!;
    h.images.ensureBase(view, small(0), "visible");
    h.calls[0]!.resolve(image(500, 700));
    await flush();
    h.images.dropWrongRotation(view);
    expect(view.base).not.toBeNull();
    h.rotation = 90;
    h.images.dropWrongRotation(view);
    expect(view.base).toBeNull();
    expect(h.el(0).children.map((c) => c.className)).toEqual([""]); // only the layer
  });
});

describe("tiles", () => {
  it("cover the visible part of a reduced page at full size, before the overlay layer", async () => {
    const h = new Harness([big]);
    const view = h.views.get(0)!;
    h.images.ensureTiles(view, big, 0, 0, 1000, 800);
    expect(h.calls.map((c) => c.request.tile)).toEqual([{ x: 0, y: 0, width: 1024, height: 1024 }]);
    expect(h.calls[0]!.request).toMatchObject({ page_width: 3000, page_height: 3000, tile: { x: 0 } });
    h.calls[0]!.resolve(image(1024, 1024));
    await flush();
    const kids = h.el(0).children;
    expect(kids.map((c) => c.className)).toEqual(["tile", ""]);
    expect(kids[0]!.style).toMatchObject({ left: "0px", top: "0px", width: "1024px", height: "1024px" });
    // Scrolled on: the old tile goes, the new ones come nearest first.
    h.images.ensureTiles(view, big, 1100, 1100, 2300, 1500);
    expect(h.el(0).children.map((c) => c.className)).toEqual([""]);
    expect(h.calls.slice(1).map((c) => [c.request.tile!.x, c.request.tile!.y])).toEqual([
      [1024, 1024],
      [2048, 1024],
    ]);
  });

  it("a cancelled tile is asked again, another failure is not", async () => {
    const h = new Harness([big]);
    const view = h.views.get(0)!;
    h.images.ensureTiles(view, big, 0, 0, 1500, 800);
    h.calls[0]!.reject({ code: "cancelled", detail: "" });
    h.calls[1]!.reject({ code: "page_damaged", detail: "" });
    await flush();
    expect(h.updates).toBe(1);
    h.images.ensureTiles(view, big, 0, 0, 1500, 800);
    expect(h.calls.length).toBe(3);
    expect(h.calls[2]!.request.tile!.x).toBe(0);
  });

  it("a page whose base is full size gets no tiles, and stale tiles go after a zoom", async () => {
    const h = new Harness([small(0), big]);
    h.images.ensureTiles(h.views.get(0)!, small(0), 0, 0, 1000, 1000);
    expect(h.calls.length).toBe(0);
    const view = h.views.get(1)!;
    h.images.ensureTiles(view, big, 0, 0, 1000, 800);
    h.images.dropStaleTiles(view, { ...big, pxW: 3300, pxH: 3300 });
    expect(view.tiles.size).toBe(0);
    expect(h.cancelled).toEqual([h.calls[0]!.id]);
  });
});

describe("render hold", () => {
  it("asks nothing while held and runs an update when the hold ends", async () => {
    vi.useFakeTimers();
    try {
      const h = new Harness([small(0)]);
      h.images.holdAfterZoom();
      h.images.schedule([0, 0], [0, 0], { left: 0, top: 0, width: 1000, height: 700 });
      h.images.schedule([0, 0], [0, 0], { left: 0, top: 0, width: 1000, height: 700 });
      expect(h.calls.length).toBe(0);
      vi.advanceTimersByTime(100);
      expect(h.updates).toBe(0);
      vi.advanceTimersByTime(20);
      expect(h.updates).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("rest after a key", () => {
  it("pages off screen wait until the view has rested, pages on screen do not", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    try {
      const h = new Harness([small(0), small(712), small(1424)]);
      const pass = () => h.images.schedule([0, 2], [1, 1], { left: 0, top: 712, width: 1000, height: 700 });
      h.images.restAfterKey();
      pass();
      expect(h.calls.map((c) => [c.request.page, c.priority])).toEqual([[1, "visible"]]);
      h.calls[0]!.resolve(image(500, 700));
      await vi.advanceTimersByTimeAsync(NEAR_REST_MS / 2);
      // Drawn, but a second key came: the rest starts again.
      h.images.restAfterKey();
      pass();
      expect(h.calls.length).toBe(1);
      const updates = h.updates;
      await vi.advanceTimersByTimeAsync(NEAR_REST_MS - 10);
      pass();
      expect(h.calls.length).toBe(1);
      // Rested: the timer runs the view's update, which asks the pages around.
      await vi.advanceTimersByTimeAsync(20);
      expect(h.updates).toBeGreaterThan(updates);
      pass();
      expect(h.calls.slice(1).map((c) => [c.request.page, c.priority])).toEqual([
        [0, "near"],
        [2, "near"],
      ]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("key hold", () => {
  // A key pressed alone is drawn at once; keys in a stream hold the images
  // a little longer than the gap between them, within bounds.
  it.each([
    [Infinity, 0],
    [500, 0],
    [499, 500],
    [300, 450],
    [100, 150],
    [33, 150],
    [0, 150],
  ])("a gap of %s ms holds renders %s ms", (gap, hold) => {
    expect(keyHoldMs(gap)).toBe(hold);
  });
});
