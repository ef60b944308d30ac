// The page's fixed elements by id, looked up once. A missing element is a
// broken build of the page, so it fails loudly at start.

export const FRAME_IDS = [
  "app",
  "toolbar",
  "btn-sidebar",
  "btn-open",
  "doc-name",
  "btn-prev",
  "btn-next",
  "page-input",
  "page-count",
  "btn-zoom-out",
  "zoom-input",
  "zoom-preset",
  "btn-zoom-in",
  "btn-search",
  "btn-rotate-ccw",
  "btn-rotate-cw",
  "btn-organize",
  "btn-print",
  "btn-theme",
  "btn-more",
  "tabbar",
  "tabs",
  "btn-new-tab",
  "sig-details",
  "sig-close",
  "scroller",
  "content",
  "search-bar",
  "search-input",
  "search-case",
  "search-word",
  "search-count",
  "search-prev",
  "search-next",
  "search-close",
  "sidebar",
  "tab-thumbs",
  "tab-outline",
  "thumbs",
  "thumbs-content",
  "outline",
  "ctx-menu",
  "ctx-copy",
  "ctx-select-page",
  "ctx-copy-page",
  "more-menu",
  "menu-print",
  "menu-properties",
  "menu-fullscreen",
  "menu-organize",
  "menu-password",
  "menu-remove-password",
  "menu-sign",
  "menu-clean",
  "menu-images",
  "menu-photos",
  "menu-compress",
  "menu-ocr",
  "menu-night",
  "menu-auto-reload",
  "menu-theme-system",
  "menu-theme-light",
  "menu-theme-dark",
  "dialog",
  "fs-hotzone",
  "modal",
  "empty",
  "empty-title",
  "empty-text",
  "btn-open-big",
  "btn-photos-big",
  "drop-hint",
  "toast",
  "print-root",
] as const;

export type FrameId = (typeof FRAME_IDS)[number];
export type FrameElements = Record<FrameId, HTMLElement>;

export function frameElements(): FrameElements {
  const out = {} as FrameElements;
  for (const id of FRAME_IDS) {
    const el = document.getElementById(id);
    if (!el) throw new Error(`the page has no #${id}`);
    out[id] = el;
  }
  return out;
}
