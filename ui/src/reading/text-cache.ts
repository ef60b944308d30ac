// The text and links of the shown document's pages, fetched on demand and
// shared by every caller. At most 40 pages of each are kept; a reply that
// arrives after the cache moved to another document is dropped.

import type { LinkTarget, PageLink, PageText, Rect } from "../client/types";

/** A link on a page: a document link, or a visible signature field. */
export interface ViewLink {
  rect: Rect;
  target: LinkTarget | { kind: "signature"; index: number };
}
import type { CachedText } from "./text-math";

export const TEXT_CACHE_PAGES = 40;

export interface TextSource {
  pageText(doc: number, page: number): Promise<PageText>;
  pageLinks(doc: number, page: number): Promise<PageLink[]>;
}

function contains(link: ViewLink, x: number, y: number): boolean {
  const [x0, y0, x1, y1] = link.rect;
  return x >= Math.min(x0, x1) && x <= Math.max(x0, x1) && y >= Math.min(y0, y1) && y <= Math.max(y0, y1);
}

/** Keeps at most `limit` entries; the oldest leaves first, together with its request. */
function trim<T>(ready: Map<number, T>, requests: Map<number, unknown>, limit: number): void {
  while (ready.size > limit) {
    const first = ready.keys().next().value as number;
    ready.delete(first);
    requests.delete(first);
  }
}

export class PageTextCache {
  doc = -1;
  onLoaded: (page: number) => void = () => {};
  extraLinks: (page: number) => ViewLink[] = () => [];
  private text = new Map<number, Promise<CachedText | null>>();
  private textReady = new Map<number, CachedText>();
  private links = new Map<number, Promise<PageLink[]>>();
  private linksReady = new Map<number, PageLink[]>();

  constructor(private readonly source: TextSource) {}

  reset(doc: number): void {
    this.doc = doc;
    this.text.clear();
    this.textReady.clear();
    this.links.clear();
    this.linksReady.clear();
  }

  textNow(page: number): CachedText | null {
    return this.textReady.get(page) ?? null;
  }

  getText(page: number): Promise<CachedText | null> {
    const known = this.text.get(page);
    if (known) return known;
    const doc = this.doc;
    if (doc < 0) return Promise.resolve(null);
    const request = this.source.pageText(doc, page).then(
      (t) => {
        if (this.doc !== doc) return null;
        const cached: CachedText = { codes: t.codes, boxes: Float32Array.from(t.boxes) };
        this.textReady.set(page, cached);
        trim(this.textReady, this.text, TEXT_CACHE_PAGES);
        this.onLoaded(page);
        return cached;
      },
      () => {
        if (this.doc === doc && this.text.get(page) === request) this.text.delete(page);
        return null;
      },
    );
    this.text.set(page, request);
    return request;
  }

  getLinks(page: number): Promise<PageLink[]> {
    const known = this.links.get(page);
    if (known) return known;
    const doc = this.doc;
    if (doc < 0) return Promise.resolve([]);
    const request = this.source.pageLinks(doc, page).then(
      (list) => {
        if (this.doc !== doc) return [];
        this.linksReady.set(page, list);
        trim(this.linksReady, this.links, TEXT_CACHE_PAGES);
        return list;
      },
      () => {
        if (this.doc === doc && this.links.get(page) === request) this.links.delete(page);
        return [] as PageLink[];
      },
    );
    this.links.set(page, request);
    return request;
  }

  linkAt(page: number, x: number, y: number): ViewLink | null {
    for (const link of this.extraLinks(page)) if (contains(link, x, y)) return link;
    for (const link of this.linksReady.get(page) ?? []) if (contains(link, x, y)) return link;
    return null;
  }
}
