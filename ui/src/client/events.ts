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
        let batch: unknown;
        try {
          batch = await invokeShell("poll_events", {});
        } catch {
          // A failed poll is retried after a pause rather than spinning.
          await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
          continue;
        }
        if (!Array.isArray(batch)) continue;
        for (const item of batch) this.dispatch(item);
      }
    } finally {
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
