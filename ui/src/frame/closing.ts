// Closing the window. The window's close button and Alt+F4 reach the page as
// a close request; the window closes only when the page closes it. Work that
// a close would lose holds the window until the user lets it go: the
// organizer's unsaved changes and an output of compression or recognition
// waiting in its save offer each ask their own question first.

/** Asks whether its work may be dropped; true lets the window close. */
export type Keeper = () => Promise<boolean>;

export class CloseGuard {
  private readonly keepers = new Set<Keeper>();
  private asking = false;

  /** Holds the window for `keeper` until the returned release is called. */
  hold(keeper: Keeper): () => void {
    this.keepers.add(keeper);
    return () => this.keepers.delete(keeper);
  }

  /**
   * A close request: asks every keeper in turn and calls `close` when all let
   * go. A request while the questions are being asked adds nothing.
   */
  async request(close: () => void): Promise<boolean> {
    if (this.asking) return false;
    this.asking = true;
    try {
      for (const keeper of [...this.keepers]) {
        if (!this.keepers.has(keeper)) continue;
        let drop = false;
        try {
          drop = await keeper();
        } catch (err) {
          // A question that failed keeps the work: the user can close again.
          console.error(err);
        }
        if (!drop) return false;
      }
    } finally {
      this.asking = false;
    }
    close();
    return true;
  }
}
