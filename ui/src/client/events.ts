// Events from the shell ("open-files", "drag") arrive through one long poll
// that both hosts answer the same way. One poll is kept outstanding while any
// listener exists; it stops by itself when the last listener goes.

import { invokeShell } from "./command";

export interface ShellEvent {
  event: string;
  payload: unknown;
}

type Handler = (payload: unknown) => void;

interface Listener {
  event: string;
  handler: Handler;
}

const RETRY_MS = 1000;

export class EventHub {
  private listeners = new Map<number, Listener>();
  private polling = false;
  private abort: AbortController | null = null;
  private paused: Promise<void> | null = null;
  private unpause: (() => void) | null = null;

  /**
   * Ends the outstanding poll and holds the next one back until `resume`.
   * The web view keeps its print window back while a request is open.
   */
  pause(): void {
    if (this.paused) return;
    this.paused = new Promise((resolve) => {
      this.unpause = resolve;
    });
    this.abort?.abort();
  }

  resume(): void {
    const unpause = this.unpause;
    this.paused = null;
    this.unpause = null;
    unpause?.();
  }

  /** Registers with the shell; resolves with the listener's id. */
  async listen(event: string, handler: Handler): Promise<number> {
    const reply = await invokeShell("listen", { event });
    const id = typeof reply === "object" && reply !== null ? (reply as { id?: unknown }).id : reply;
    if (typeof id !== "number") throw { code: "internal", detail: "listen gave no id" };
    this.listeners.set(id, { event, handler });
    this.ensurePolling();
    return id;
  }

  async unlisten(id: number): Promise<void> {
    if (!this.listeners.delete(id)) return;
    await invokeShell("unlisten", { id });
  }

  private ensurePolling(): void {
    if (this.polling) return;
    this.polling = true;
    void this.pollLoop();
  }

  private async pollLoop(): Promise<void> {
    try {
      while (this.listeners.size > 0) {
        if (this.paused) {
          await this.paused;
          continue;
        }
        let batch: unknown;
        const abort = new AbortController();
        this.abort = abort;
        try {
          batch = await invokeShell("poll_events", {}, abort.signal);
        } catch {
          if (abort.signal.aborted) continue;
          // A failed poll is retried after a pause rather than spinning.
          await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
          continue;
        }
        if (!Array.isArray(batch)) continue;
        for (const item of batch) this.dispatch(item);
      }
    } finally {
      this.abort = null;
      this.polling = false;
    }
  }

  private dispatch(item: unknown): void {
    if (typeof item !== "object" || item === null) return;
    const { event, payload } = item as Partial<ShellEvent>;
    if (typeof event !== "string") return;
    for (const listener of [...this.listeners.values()]) {
      if (listener.event !== event) continue;
      try {
        listener.handler(payload ?? null);
      } catch (err) {
        // One listener's fault must not stop the others or the poll.
        console.error(err);
      }
    }
  }
}
