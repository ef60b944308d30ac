// Placing the signature box: while a pick runs, presses on the page view draw
// a box (or a click drops the default box), Enter drops the default box in
// the middle of the current page and Escape cancels. The box shows through
// the overlay "sign-box".

import type { ViewerView } from "../viewer/viewer";
import type { PageGeometry } from "../viewer/types";
import {
  boxOnScreen,
  clampToPage,
  middleBox,
  releasedBox,
  spanBox,
  type BoxRectPt,
  type SignatureBox,
} from "./box-math";

export type PickerView = Pick<
  ViewerView,
  "scrollElement" | "pageAt" | "pointOnPage" | "addOverlay" | "invalidateOverlays" | "document" | "state"
>;

export const PLACE_HINT = "Drag a box where the signature should go (or click). Esc cancels.";

const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta"]);

// Nothing else on the page view sees a stopped event: neither the text
// selection (which listens on the same element) nor link following.
function stop(e: Event): void {
  e.preventDefault();
  e.stopImmediatePropagation();
}

export class SignatureBoxPicker {
  start: { page: number; x: number; y: number } | null = null;
  box: SignatureBox | null = null;
  private resolver: ((box: SignatureBox | null) => void) | null = null;
  private readonly hint: HTMLElement;
  private readonly onDown = (e: PointerEvent) => this.down(e);
  private readonly onMove = (e: PointerEvent) => this.move(e);
  private readonly onUp = (e: PointerEvent) => this.up(e);
  private readonly onKey = (e: KeyboardEvent) => this.key(e);

  constructor(private readonly view: PickerView) {
    this.hint = document.createElement("div");
    this.hint.id = "sign-hint";
    this.hint.className = "sign-hint";
    this.hint.setAttribute("role", "status");
    view.addOverlay({ name: "sign-box", render: (el, g) => this.render(el, g) });
  }

  get active(): boolean {
    return this.resolver !== null;
  }

  pick(): Promise<SignatureBox | null> {
    this.finish(null);
    const s = this.view.scrollElement;
    s.addEventListener("pointerdown", this.onDown, true);
    s.addEventListener("pointermove", this.onMove, true);
    s.addEventListener("pointerup", this.onUp, true);
    window.addEventListener("keydown", this.onKey, true);
    s.classList.add("placing");
    this.hint.textContent = PLACE_HINT;
    (s.parentElement ?? document.body).appendChild(this.hint);
    return new Promise((resolve) => {
      this.resolver = resolve;
    });
  }

  finish(answer: SignatureBox | null): void {
    const resolve = this.resolver;
    this.resolver = null;
    const s = this.view.scrollElement;
    s.removeEventListener("pointerdown", this.onDown, true);
    s.removeEventListener("pointermove", this.onMove, true);
    s.removeEventListener("pointerup", this.onUp, true);
    window.removeEventListener("keydown", this.onKey, true);
    s.classList.remove("placing");
    this.hint.remove();
    const hadBox = this.box !== null;
    this.start = null;
    this.box = null;
    if (hadBox || resolve) this.view.invalidateOverlays();
    resolve?.(answer);
  }

  /** Ends a placing under way with no box (another tab was shown, or none). */
  cancel(): void {
    if (this.active) this.finish(null);
  }

  private sizeOf(page: number): readonly [number, number] | undefined {
    return this.view.document?.page_sizes[page];
  }

  private down(e: PointerEvent): void {
    if (e.button !== 0) return;
    stop(e);
    const at = this.view.pageAt(e.clientX, e.clientY);
    if (!at || !at.inside) return;
    this.start = { page: at.page, x: at.x, y: at.y };
    this.box = { page: at.page, rect: [at.x, at.y, at.x, at.y] };
    try {
      this.view.scrollElement.setPointerCapture(e.pointerId);
    } catch {
      // A synthetic press has no pointer to capture.
    }
    this.view.invalidateOverlays();
  }

  private move(e: PointerEvent): void {
    const start = this.start;
    if (!start) return;
    stop(e);
    const p = this.view.pointOnPage(start.page, e.clientX, e.clientY);
    if (!p) return;
    const [x, y] = clampToPage(p.x, p.y, this.sizeOf(start.page));
    this.box = { page: start.page, rect: spanBox(start.x, start.y, x, y) };
    this.view.invalidateOverlays();
  }

  private up(e: PointerEvent): void {
    const start = this.start;
    if (!start) return;
    stop(e);
    const rect: BoxRectPt = releasedBox(start, this.box?.rect ?? null, this.sizeOf(start.page));
    this.finish({ page: start.page, rect });
  }

  private key(e: KeyboardEvent): void {
    if (e.key === "Escape") {
      stop(e);
      this.finish(null);
      return;
    }
    if (e.key === "Enter") {
      stop(e);
      const page = this.view.state().page;
      const size = this.sizeOf(page);
      if (size) this.finish({ page, rect: middleBox(size) });
      return;
    }
    if (!MODIFIERS.has(e.key)) stop(e);
  }

  private render(el: HTMLElement, g: PageGeometry): void {
    const box = this.box;
    if (!box || box.page !== g.page) {
      el.replaceChildren();
      return;
    }
    let mark = el.firstElementChild as HTMLElement | null;
    if (!mark) {
      mark = document.createElement("div");
      mark.className = "sign-box";
      el.appendChild(mark);
    }
    const r = boxOnScreen(box.rect, g.size, g.rotation, g.box);
    mark.style.left = `${r.x}px`;
    mark.style.top = `${r.y}px`;
    mark.style.width = `${r.w}px`;
    mark.style.height = `${r.h}px`;
  }
}
