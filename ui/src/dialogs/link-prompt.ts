// The second modal layer, used before a link leaves the program: it shows
// the address and the site so the user can see where a link really goes.

export interface LinkSite {
  host: string;
  /** The host has a label in its encoded other-alphabet form ("xn--"). */
  lookalike: boolean;
}

const LOOKALIKE_WARNING =
  "This site name uses letters from other alphabets, which can imitate a familiar name. Open it only if you expected it.";

/** The site of a link address, or null when it has no host. */
export function linkHost(address: string): LinkSite | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  const host = url.hostname.toLowerCase();
  if (!host) return null;
  return { host, lookalike: host.split(".").some((label) => label.startsWith("xn--")) };
}

export class LinkPrompt {
  readonly root: HTMLElement;
  /** Runs after the prompt closed (focus back to the pages, deferred opens). */
  onClosed: () => void = () => {};
  private resolver: ((ok: boolean) => void) | null = null;
  private readonly title: HTMLElement;
  private readonly site: HTMLElement;
  private readonly text: HTMLElement;
  private readonly ok: HTMLButtonElement;
  private readonly cancel: HTMLButtonElement;

  constructor(root: HTMLElement) {
    this.root = root;
    const find = <T extends HTMLElement>(id: string): T => {
      const el = root.querySelector<T>(`#${id}`);
      if (!el) throw new Error(`link prompt lacks #${id}`);
      return el;
    };
    this.title = find("modal-title");
    this.site = find("modal-site");
    this.text = find("modal-text");
    this.ok = find<HTMLButtonElement>("modal-ok");
    this.cancel = find<HTMLButtonElement>("modal-cancel");
    this.ok.addEventListener("click", () => this.closeModal(true));
    this.cancel.addEventListener("click", () => this.closeModal(false));
    root.addEventListener("pointerdown", (event) => {
      if (event.target === root) this.closeModal(false);
    });
  }

  get isOpen(): boolean {
    return !this.root.classList.contains("hidden");
  }

  confirm(title: string, text: string, okLabel: string, site?: LinkSite | null): Promise<boolean> {
    this.closeModal(false);
    this.title.textContent = title;
    this.site.replaceChildren();
    if (!site) {
      this.site.classList.add("hidden");
    } else {
      const host = document.createElement("b");
      host.textContent = site.host;
      this.site.append(document.createTextNode("Site: "), host);
      if (site.lookalike) {
        const warn = document.createElement("span");
        warn.className = "warn";
        warn.textContent = LOOKALIKE_WARNING;
        this.site.appendChild(warn);
      }
      this.site.classList.remove("hidden");
    }
    this.text.textContent = text;
    this.ok.textContent = okLabel;
    this.root.classList.remove("hidden");
    const promise = new Promise<boolean>((resolve) => {
      this.resolver = resolve;
    });
    this.cancel.focus();
    return promise;
  }

  /**
   * Keys while the prompt is open: Escape answers no, Enter and space answer
   * with the focused button, Tab and the side arrows move between the two
   * buttons. Every key stops here.
   */
  handleKey(event: KeyboardEvent): void {
    event.preventDefault();
    event.stopPropagation();
    const key = event.key;
    if (key === "Escape") this.closeModal(false);
    else if (key === "Enter" || key === " ") this.closeModal(document.activeElement === this.ok);
    else if (key === "Tab" || key === "ArrowLeft" || key === "ArrowRight") {
      (document.activeElement === this.ok ? this.cancel : this.ok).focus();
    }
  }

  closeModal(ok: boolean): void {
    const resolve = this.resolver;
    this.resolver = null;
    if (!this.isOpen && !resolve) return;
    this.root.classList.add("hidden");
    resolve?.(ok);
    this.onClosed();
  }
}
