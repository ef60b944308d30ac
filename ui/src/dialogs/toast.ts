// The one-line message at the bottom of the window. A new message replaces
// the shown one and restarts its time.

export const TOAST_MS = 3500;

export class Toast {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly el: HTMLElement) {}

  show(text: string): void {
    this.el.textContent = text;
    this.el.classList.add("show");
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.el.classList.remove("show");
    }, TOAST_MS);
  }
}
