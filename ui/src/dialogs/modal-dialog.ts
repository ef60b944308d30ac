// The page's one reusable modal dialog. Showing a dialog ends the wait of the
// one shown before with null, so flows never stack dialogs on each other.

export interface DialogButton {
  label: string;
  value: string;
  primary?: boolean;
}

export interface DialogOptions {
  title: string;
  body: HTMLElement[];
  buttons: DialogButton[];
  className?: string;
  focus?: HTMLElement;
  dismissable?: boolean;
  /** Decides whether a pressed button closes the dialog; may answer later. */
  onButton?: (value: string) => boolean | Promise<boolean>;
}

const CONTROLS = "button, input, select, textarea";
const FOCUSABLE = 'button, input, select, textarea, [tabindex="0"]';

export class ModalDialog {
  readonly root: HTMLElement;
  readonly card: HTMLElement;
  opts: DialogOptions | null = null;
  busy = false;
  onClosed: () => void = () => {};
  private resolver: ((value: string | null) => void) | null = null;
  private primary: HTMLButtonElement | null = null;

  constructor(root: HTMLElement) {
    this.root = root;
    const card = root.querySelector<HTMLElement>(".card");
    if (!card) throw new Error("dialog layer has no card");
    this.card = card;
    root.addEventListener("pointerdown", (event) => {
      if (event.target !== root) return;
      if (!this.opts || this.busy || this.opts.dismissable === false) return;
      this.close(null);
    });
  }

  get isOpen(): boolean {
    return !this.root.classList.contains("hidden");
  }

  get element(): HTMLElement {
    return this.card;
  }

  show(options: DialogOptions): Promise<string | null> {
    this.close(null);
    this.opts = options;
    this.busy = false;
    this.card.className = `card dialog ${options.className ?? ""}`.trim();

    const heading = document.createElement("h1");
    heading.id = "dialog-title";
    heading.textContent = options.title;
    const row = document.createElement("div");
    row.className = "actions";
    let primary: HTMLButtonElement | null = null;
    for (const spec of options.buttons) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = spec.primary ? "primary" : "secondary";
      button.textContent = spec.label;
      button.dataset.value = spec.value;
      button.addEventListener("click", () => this.choose(spec.value));
      if (spec.primary) primary = button;
      row.appendChild(button);
    }
    this.primary = primary;

    this.card.replaceChildren(heading, ...options.body, row);
    this.root.classList.remove("hidden");

    const promise = new Promise<string | null>((resolve) => {
      this.resolver = resolve;
    });
    const target = options.focus ?? primary ?? row.querySelector("button");
    target?.focus();
    return promise;
  }

  close(value: string | null): void {
    const resolve = this.resolver;
    this.resolver = null;
    this.opts = null;
    this.busy = false;
    this.primary = null;
    if (!this.isOpen && !resolve) return;
    this.root.classList.add("hidden");
    this.card.replaceChildren();
    resolve?.(value);
    this.onClosed();
  }

  choose(value: string): void {
    const opts = this.opts;
    if (this.busy || !opts) return;
    if (value === "cancel" || !opts.onButton) {
      this.close(value === "cancel" ? null : value);
      return;
    }
    let answer: boolean | Promise<boolean>;
    try {
      answer = opts.onButton(value);
    } catch (err) {
      console.error(err);
      return;
    }
    if (typeof answer === "boolean") {
      if (answer && this.opts === opts) this.close(value);
      return;
    }
    this.setBusy(true);
    Promise.resolve(answer).then(
      (ok) => {
        if (this.opts !== opts) return;
        this.setBusy(false);
        if (ok) this.close(value);
      },
      (err) => {
        console.error(err);
        if (this.opts === opts) this.setBusy(false);
      },
    );
  }

  setBusy(on: boolean): void {
    this.busy = on;
    const controls = this.card.querySelectorAll<HTMLButtonElement | HTMLInputElement | HTMLSelectElement>(CONTROLS);
    for (const el of controls) {
      if (on) {
        if (el.dataset.wasDisabled !== undefined) continue;
        el.dataset.wasDisabled = el.disabled ? "true" : "false";
        el.disabled = true;
      } else if (el.dataset.wasDisabled !== undefined) {
        el.disabled = el.dataset.wasDisabled === "true";
        delete el.dataset.wasDisabled;
      }
    }
  }

  handleKey(event: KeyboardEvent): void {
    if (event.key === "Escape") {
      stop(event);
      if (!this.busy) this.close(null);
      return;
    }
    if (event.key === "Tab") {
      const list = [...this.card.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
        (el) => !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
      );
      if (list.length === 0) {
        stop(event);
        return;
      }
      const at = list.indexOf(document.activeElement as HTMLElement);
      const first = list[0];
      const last = list[list.length - 1];
      if (at < 0 || (event.shiftKey && at === 0) || (!event.shiftKey && at === list.length - 1)) {
        stop(event);
        (event.shiftKey ? last : first).focus();
      }
      return;
    }
    if (event.key === "Enter" && !event.isComposing && event.target instanceof HTMLInputElement) {
      stop(event);
      const value = this.primary?.dataset.value;
      if (value !== undefined) this.choose(value);
    }
  }
}

function stop(event: Event): void {
  event.preventDefault();
  event.stopPropagation();
}
