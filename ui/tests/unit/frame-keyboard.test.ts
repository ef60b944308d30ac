import { beforeAll, describe, expect, it, vi } from "vitest";
import { routeKey, wireKeyboard } from "../../src/frame/keyboard";
import type { KeyHost } from "../../src/frame/key-host";

class FakeElement {}
class FakeInput extends FakeElement {}
class FakeButton extends FakeElement {}

beforeAll(() => {
  const g = globalThis as Record<string, unknown>;
  g.HTMLInputElement = FakeInput;
  g.HTMLSelectElement = class extends FakeElement {};
  g.HTMLTextAreaElement = class extends FakeElement {};
  g.HTMLButtonElement = FakeButton;
  g.document = { activeElement: null };
});

interface State {
  doc?: boolean;
  dialog?: boolean;
  prompt?: boolean;
  more?: boolean;
  search?: boolean;
  selection?: boolean;
  fullscreen?: boolean;
  hits?: boolean;
  field?: boolean;
  wide?: boolean;
  organizer?: boolean;
  /** The organizer leaves the key to its focused button. */
  button?: boolean;
}

/** A key event as the web view gives it (`trusted`: from the user, not made by a script). */
function keyEvent(key: string, mods: string, state: State, calls: string[], trusted = true): KeyboardEvent {
  return {
    key,
    code: key.length === 1 ? `Key${key.toUpperCase()}` : key,
    ctrlKey: mods.includes("c"),
    metaKey: false,
    shiftKey: mods.includes("s"),
    altKey: mods.includes("a"),
    isTrusted: trusted,
    target: state.field ? new FakeInput() : new FakeElement(),
    preventDefault: () => void calls.push("stopped"),
    stopPropagation() {},
  } as unknown as KeyboardEvent;
}

/** Routes one key and returns what happened: the calls made and whether the key was stopped. */
function route(key: string, mods: string, state: State = { doc: true }): string[] {
  const calls: string[] = [];
  routeKey(fakeHost(state, calls), keyEvent(key, mods, state, calls));
  return calls;
}

function fakeHost(state: State, calls: string[]): KeyHost {
  const log = (name: string) => () => void calls.push(name);
  const viewer = {
    keyScrolls: 0,
    scrollByKey: (k: string) => {
      calls.push(`scroll ${k}`);
      viewer.keyScrolls++;
      return true;
    },
    scrollByKeys: (keys: { key: string; shift: boolean }[]) => {
      calls.push(`scroll ${keys.map((k) => (k.shift ? "shift+" : "") + k.key).join(",")}`);
      viewer.keyScrolls += keys.length;
    },
    scrollKeysEnded: log("keys ended"),
    current: 3,
    focus: log("focus"),
    rotate: (t: number) => void calls.push(`rotate ${t}`),
    zoomStep: (d: number) => void calls.push(`zoom ${d}`),
    setZoom: (z: number) => void calls.push(`zoom = ${z}`),
    setZoomMode: (m: string) => void calls.push(m),
    prevPage: log("prev page"),
    nextPage: log("next page"),
    scrollElement: { scrollWidth: state.wide ? 2000 : 800, clientWidth: 800 } as HTMLElement,
  };
  return {
    viewer: viewer as unknown as KeyHost["viewer"],
    dialog: { isOpen: !!state.dialog, handleKey: log("dialog key") },
    prompt: { isOpen: !!state.prompt, handleKey: log("prompt key") },
    parts: {
      organizer: state.organizer
        ? {
            isOpen: () => true,
            handleKey: (k: KeyboardEvent) => (calls.push(`organizer ${k.key}`), !state.button),
          }
        : undefined,
      printer: { open: log("print"), busy: () => false, cancelFor() {} },
      properties: { show: log("properties") },
      search: {
        isOpen: () => !!state.search,
        open: log("find"),
        close: log("close find"),
        step: (d: number) => void calls.push(state.hits ? `hit ${d}` : "find"),
      },
      selection: {
        clear: log("clear selection"),
        hasSelection: () => !!state.selection,
        copySelection: log("copy"),
        selectWholePage: (p: number) => void calls.push(`select page ${p}`),
      },
      sidebar: {
        setDocument() {},
        setNight() {},
        setView() {},
        isOpen: () => false,
        show() {},
        handleKey: () => false,
      },
    },
    hasDocument: !!state.doc,
    moreMenuOpen: () => !!state.more,
    moreMenuHasFocus: () => false,
    closeMoreMenu: log("close more"),
    moveInMenu: (d) => void calls.push(`menu ${d}`),
    ctxMenuOpen: () => false,
    closeMenu: log("close menu"),
    isFullscreen: () => !!state.fullscreen,
    setFullscreen: (on) => void calls.push(`fullscreen ${on}`),
    cycleTab: (s) => void calls.push(`tab ${s}`),
    closeTab: log("close tab"),
    chooseFile: async () => void calls.push("open"),
    toggleSidebar: log("sidebar"),
    focusPageField: log("page field"),
  };
}

describe("keyboard map", () => {
  it.each([
    ["s", "c", {}, ["stopped"]], // Ctrl+S outside the organizer does nothing
    ["s", "c", { organizer: true, prompt: true }, ["organizer s", "stopped"]],
    ["s", "cs", { organizer: true }, ["organizer s", "stopped"]],
    ["s", "c", { organizer: true, dialog: true }, ["stopped"]],
    ["F5", "", { organizer: true }, ["stopped"]],
    ["o", "c", { doc: true, organizer: true }, ["organizer o", "stopped"]],
    ["Escape", "", { doc: true, organizer: true, prompt: true }, ["prompt key"]],
    ["Enter", "", { doc: true, organizer: true, button: true }, ["organizer Enter"]],
    ["F5", "", {}, ["stopped"]],
    ["p", "c", {}, ["stopped"]], // Ctrl+P without a document prints nothing
    ["p", "c", { doc: true }, ["stopped", "print"]],
    ["d", "c", { doc: true }, ["stopped", "properties"]],
    ["F11", "", {}, ["stopped", "fullscreen true"]],
    ["Tab", "c", {}, ["stopped", "tab 1"]],
    ["Tab", "cs", {}, ["stopped", "tab -1"]],
    ["PageUp", "c", {}, ["stopped", "tab -1"]],
    ["w", "c", {}, ["stopped", "close tab"]],
    ["F4", "c", {}, ["stopped", "close tab"]],
    ["f", "c", { doc: true }, ["stopped", "find"]],
    ["F3", "", { doc: true, hits: true }, ["stopped", "hit 1"]],
    ["F3", "s", { doc: true, hits: true, field: true }, ["stopped", "hit -1"]],
    ["F3", "", { doc: true }, ["stopped", "find"]],
    ["F4", "", { doc: true }, ["stopped", "sidebar"]],
    ["a", "c", { doc: true }, ["stopped", "select page 3"]],
    ["a", "c", { doc: true, field: true }, []],
    ["c", "c", { doc: true }, ["stopped", "copy"]],
    ["c", "c", { doc: true, field: true }, []], // the field copies its own text
    ["c", "c", { doc: true, dialog: true }, ["dialog key"]],
    ["o", "c", { doc: true, dialog: true }, ["stopped"]],
    ["Escape", "", { doc: true, search: true, selection: true, fullscreen: true }, ["stopped", "close find"]],
    ["Escape", "", { doc: true, selection: true, fullscreen: true }, ["stopped", "clear selection"]],
    ["Escape", "", { doc: true, fullscreen: true }, ["stopped", "fullscreen false"]],
    ["Escape", "", { prompt: true }, ["prompt key"]],
    ["Escape", "", { doc: true, more: true }, ["stopped", "close more", "focus"]],
    ["ArrowDown", "", { more: true }, ["stopped", "menu 1"]],
    ["o", "c", {}, ["stopped", "open"]],
    ["g", "c", { doc: true }, ["stopped", "page field"]],
    ["+", "cs", { doc: true }, ["stopped", "rotate 1"]],
    ["_", "cs", { doc: true }, ["stopped", "rotate -1"]],
    ["=", "c", { doc: true }, ["stopped", "zoom 1"]],
    ["-", "c", { doc: true }, ["stopped", "zoom -1"]],
    ["0", "c", { doc: true }, ["stopped", "fit-page"]],
    ["1", "c", { doc: true }, ["stopped", "zoom = 1"]],
    ["2", "c", { doc: true }, ["stopped", "fit-width"]],
    ["PageDown", "", { doc: true }, ["stopped", "scroll PageDown", "focus"]],
    ["PageDown", "", { doc: true, field: true }, []],
    ["ArrowRight", "", { doc: true }, ["stopped", "next page"]],
    ["ArrowLeft", "", { doc: true }, ["stopped", "prev page"]],
    ["ArrowRight", "", { doc: true, wide: true }, []], // a page wider than the view scrolls instead
    ["q", "", { doc: true }, []],
    ["F1", "", { doc: true }, []], // keys without a rule keep their default
  ])("%s with %j in %j", (key, mods, state, want) => {
    expect(route(key as string, mods as string, state as State)).toEqual(want);
  });
});

describe("scroll keys the window held back", () => {
  /** Wires the router to a window whose reports answer `answers` in turn; presses one key. */
  function press(
    key: string,
    mods: string,
    state: State,
    trusted: boolean,
    answers: { key: string; shift: boolean }[][],
    painted: (number | null)[] = [],
  ) {
    const calls: string[] = [];
    const reports: boolean[] = [];
    let listener: ((e: KeyboardEvent) => void) | null = null;
    (globalThis as Record<string, unknown>).window = {
      addEventListener: (_type: string, fn: (e: KeyboardEvent) => void) => (listener = fn),
    };
    // Animation frames run when the test says, in order.
    const frames: (() => void)[] = [];
    (globalThis as Record<string, unknown>).requestAnimationFrame = (fn: () => void) => frames.push(fn);
    wireKeyboard(
      fakeHost(state, calls),
      async (scrolled) => {
        reports.push(scrolled);
        return { keys: answers.shift() ?? [], painted: painted.shift() ?? null };
      },
      (id) => calls.push(`painted ${id}`),
    );
    listener!(keyEvent(key, mods, state, calls, trusted));
    const nextFrame = () => frames.splice(0).forEach((fn) => fn());
    return { calls, reports, answers, nextFrame };
  }

  it("are taken at once after a key that scrolled, and the view's images follow when they end", async () => {
    const down = { key: "PageDown", shift: false };
    const { calls, reports, answers } = press("PageDown", "", { doc: true }, true, [
      [down, down],
      [{ key: " ", shift: true }],
      [],
    ]);
    await vi.waitFor(() => expect(answers).toEqual([]));
    await vi.waitFor(() => expect(calls).toContain("keys ended"));
    expect(reports).toEqual([true, true, true]);
    expect(calls).toEqual([
      "stopped",
      "scroll PageDown",
      "focus",
      "scroll PageDown,PageDown",
      "scroll shift+ ",
      "keys ended",
    ]);
  });

  it("say the view is painted two animation frames after an answer asks, not before", async () => {
    const { calls, reports, nextFrame } = press("PageDown", "", { doc: true }, true, [[]], [7]);
    await vi.waitFor(() => expect(reports).toEqual([true]));
    await Promise.resolve();
    expect(calls.filter((c) => c.startsWith("painted"))).toEqual([]);
    nextFrame();
    expect(calls.filter((c) => c.startsWith("painted"))).toEqual([]);
    nextFrame();
    expect(calls.filter((c) => c.startsWith("painted"))).toEqual(["painted 7"]);
  });

  it.each([
    ["PageDown", "", { doc: true, field: true }, true, [false]], // a field took it: the window replays the rest
    ["End", "", {}, true, [false]], // no document to scroll
    ["PageDown", "c", { doc: true }, true, []], // Ctrl+PageDown is a tab key, never held back
    ["q", "", { doc: true }, true, []],
    ["PageDown", "", { doc: true }, false, []], // a script's key is not the window's
  ])("%s with %j in %j (from the user: %s) reports %j", async (key, mods, state, trusted, want) => {
    const { reports } = press(key as string, mods as string, state as State, trusted as boolean, []);
    await vi.waitFor(() => expect(reports).toEqual(want));
    expect(reports).toEqual(want);
  });
});
