// The page's tooltips, drawn by the page itself from the `title` attributes.
// The web view's own tooltips stay where they appeared until the pointer
// moves, whatever happens under them: the toolbar's "Organize pages" stayed
// over the organizer's bar after a click, and "More" over its own menu. So
// the window turns those off (app/shell) and this layer shows one tooltip
// only while its element is the one under the resting pointer: a press, a
// key, a wheel turn, a scroll, a resize or the element going away takes it
// down, and a pressed element shows none again until the pointer leaves it.

/** How long the pointer rests before a tooltip shows, as the desktop's own do. */
export const TIP_DELAY_MS = 600;
/** Space between the element and its tooltip, and kept from the window's edges. */
const GAP = 6;
const EDGE = 4;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where a tooltip of the given size goes: below the element, centred on the
 * pointer's x, above the element when it does not fit below, and always
 * inside the window.
 */
export function tipPlace(
  anchor: Box,
  pointerX: number,
  tip: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const maxLeft = Math.max(EDGE, view.width - EDGE - tip.width);
  const left = Math.min(maxLeft, Math.max(EDGE, Math.round(pointerX - tip.width / 2)));
  const below = anchor.top + anchor.height + GAP;
  const above = anchor.top - GAP - tip.height;
  let top = below;
  if (below + tip.height > view.height - EDGE && above >= EDGE) top = above;
  top = Math.min(Math.max(EDGE, top), Math.max(EDGE, view.height - EDGE - tip.height));
  return { left, top: Math.round(top) };
}

type TipState = "idle" | "waiting" | "shown";

export class Tooltips {
  readonly el: HTMLElement;
  /** The element whose tooltip waits or shows, or the pressed one under the pointer. */
  private owner: Element | null = null;
  /** The owner was pressed: no tooltip for it until the pointer leaves it. */
  private spent = false;
  private x = 0;
  private y = 0;
  private showTimer = 0;
  /**
   * While a tooltip waits or shows, every change of the page checks that its
   * element is still the one under the pointer. A timer checking five times
   * a second kept a window at rest busy for as long as the pointer rested on
   * a tab or a button.
   */
  private readonly watcher =
    typeof MutationObserver === "undefined" ? null : new MutationObserver(() => this.check());

  constructor(parent: HTMLElement) {
    const el = document.createElement("div");
    el.id = "tooltip";
    el.className = "tooltip hidden";
    el.setAttribute("role", "tooltip");
    el.dataset.state = "idle";
    parent.appendChild(el);
    this.el = el;

    document.addEventListener("pointermove", (e) => this.moved(e), { capture: true, passive: true });
    const drop = () => this.drop(true);
    document.addEventListener("pointerdown", drop, true);
    document.addEventListener("keydown", drop, true);
    document.addEventListener("wheel", drop, { capture: true, passive: true });
    document.addEventListener("scroll", () => this.drop(false), { capture: true, passive: true });
    document.documentElement.addEventListener("pointerleave", () => this.leave());
    window.addEventListener("resize", () => this.drop(false));
    window.addEventListener("blur", () => this.leave());
  }

  private get state(): TipState {
    return this.el.dataset.state as TipState;
  }

  private setState(state: TipState): void {
    this.el.dataset.state = state;
    this.el.classList.toggle("hidden", state !== "shown");
    if (state !== "shown") this.el.textContent = "";
  }

  /** The element under a point whose tooltip would show there, if any. */
  private static titledAt(target: EventTarget | Element | null): Element | null {
    if (!(target instanceof Element)) return null;
    const titled = target.closest("[title]");
    return titled && titled.getAttribute("title") ? titled : null;
  }

  private moved(e: PointerEvent): void {
    if (e.pointerType === "touch") return;
    this.x = e.clientX;
    this.y = e.clientY;
    const under = Tooltips.titledAt(e.target);
    if (under === this.owner) {
      if (under && !this.spent && this.state === "idle") this.wait();
      return;
    }
    this.clearTimers();
    this.setState("idle");
    this.owner = under;
    this.spent = false;
    if (under) this.wait();
  }

  private wait(): void {
    this.clearTimers();
    this.setState("waiting");
    this.showTimer = window.setTimeout(() => this.show(), TIP_DELAY_MS);
    this.watcher?.observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["class", "hidden", "style", "title"],
    });
  }

  /** Whether the owner is still on screen under the pointer with a text to show. */
  private ownerStands(): boolean {
    const owner = this.owner;
    if (!owner || !owner.isConnected) return false;
    return Tooltips.titledAt(document.elementFromPoint(this.x, this.y)) === owner;
  }

  private show(): void {
    this.showTimer = 0;
    const owner = this.owner;
    if (!owner || this.spent || !this.ownerStands()) {
      this.drop(false);
      return;
    }
    const el = this.el;
    el.textContent = owner.getAttribute("title") ?? "";
    // Measured at the window's corner, where nothing narrows it.
    el.style.left = "0px";
    el.style.top = "0px";
    this.setState("shown");
    const r = owner.getBoundingClientRect();
    const at = tipPlace(
      { left: r.left, top: r.top, width: r.width, height: r.height },
      this.x,
      { width: el.offsetWidth, height: el.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight },
    );
    el.style.left = `${at.left}px`;
    el.style.top = `${at.top}px`;
  }

  /** Takes a tooltip down when the view changed under a resting pointer, or its text changed. */
  private check(): void {
    if (!this.ownerStands()) {
      this.drop(false);
      return;
    }
    if (this.state === "shown" && this.el.textContent !== this.owner?.getAttribute("title")) this.drop(false);
  }

  /**
   * Takes the tooltip down. A press or a key spends the element under the
   * pointer; otherwise the next movement of the pointer over it starts a
   * tooltip again.
   */
  private drop(spend: boolean): void {
    this.clearTimers();
    if (this.state !== "idle") this.setState("idle");
    if (spend) this.spent = true;
    else if (!this.spent) this.owner = null;
  }

  private leave(): void {
    this.clearTimers();
    if (this.state !== "idle") this.setState("idle");
    this.owner = null;
    this.spent = false;
  }

  private clearTimers(): void {
    if (this.showTimer) clearTimeout(this.showTimer);
    this.showTimer = 0;
    this.watcher?.disconnect();
  }
}
