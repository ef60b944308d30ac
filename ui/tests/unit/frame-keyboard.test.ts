import { beforeAll, describe, expect, it } from "vitest";
import { routeKey } from "../../src/frame/keyboard";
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

/** Routes one key and returns what happened: the calls made and whether the key was stopped. */
function route(key: string, mods: string, state: State = { doc: true }): string[] {
  const calls: string[] = [];
  const log = (name: string) => () => void calls.push(name);
  const e = {
    key,
    code: key.length === 1 ? `Key${key.toUpperCase()}` : key,
    ctrlKey: mods.includes("c"),
    metaKey: false,
    shiftKey: mods.includes("s"),
    altKey: mods.includes("a"),
    target: state.field ? new FakeInput() : new FakeElement(),
    preventDefault: log("stopped"),
    stopPropagation() {},
  } as unknown as KeyboardEvent;
  const host: KeyHost = {
    viewer: {
      current: 3,
      focus: log("focus"),
      rotate: (t: number) => void calls.push(`rotate ${t}`),
      zoomStep: (d: number) => void calls.push(`zoom ${d}`),
      setZoom: (z: number) => void calls.push(`zoom = ${z}`),
      setZoomMode: (m: string) => void calls.push(m),
      scrollByKey: (k: string) => void calls.push(`scroll ${k}`) as never,
      prevPage: log("prev page"),
      nextPage: log("next page"),
      scrollElement: { scrollWidth: state.wide ? 2000 : 800, clientWidth: 800 } as HTMLElement,
    } as unknown as KeyHost["viewer"],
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
    showKeys: log("keys"),
  };
  routeKey(host, e);
  return calls;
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
    ["F1", "", {}, ["stopped", "keys"]],
  ])("%s with %j in %j", (key, mods, state, want) => {
    expect(route(key as string, mods as string, state as State)).toEqual(want);
  });
});
