// File watch: the shown tab's file is polled for its stamp once a second and,
// while automatic reload is on, a new version seen at two checks in a row is
// opened in the same tab at the same place. A version that failed to open is
// not tried again until the file changes once more; a missing file is struck
// through in the strip while the last version stays on screen.

import type { DocInfo, FileStamp } from "../client/types";
import type { DocTab } from "../tabs/doc-tab";
import { fileNameOf, samePath, sameStamp } from "../shared/text";
import { isCommandError } from "../client/command";

/**
 * A new version shows after two checks that agree, so one to two seconds after
 * the change plus its opening. Each check is a round trip through the web view
 * and one stat on the blocking pool, so a window at rest does one a second.
 */
export const POLL_MS = 1000;

export interface WatchHost {
  readonly backend: {
    fileStamp(path: string): Promise<FileStamp | null>;
    openDocument(path: string, password?: string | null): Promise<DocInfo>;
    closeDocument(doc: number): Promise<void>;
  };
  readonly tabs: readonly DocTab[];
  readonly active: DocTab | null;
  readonly lockedTab: DocTab | null;
  autoReload(): boolean;
  /** The organizer's base file while it is open, else null. */
  organizerPath(): string | null;
  printing(): boolean;
  setTabName(tab: DocTab): void;
  /** Saves the view of the shown tab and shows it again with its new document. */
  showAgain(tab: DocTab): void;
  toast(text: string): void;
}

export type CheckOutcome = "none" | "stamp" | "missing" | "back" | "unchanged" | "seen" | "reload";

/**
 * The pure part of one check: what a tab's fields become for a new stamp.
 * Returns the outcome; the caller acts on "missing", "back" and "reload".
 */
export function stepWatch(
  tab: Pick<DocTab, "stamp" | "seen" | "failed" | "missing">,
  stamp: FileStamp | null,
): CheckOutcome[] {
  const out: CheckOutcome[] = [];
  if (stamp === null) {
    tab.seen = null;
    if (!tab.missing) {
      tab.missing = true;
      out.push("missing");
    }
    return out;
  }
  if (tab.missing) {
    tab.missing = false;
    out.push("back");
  }
  if (tab.stamp === null) {
    tab.stamp = stamp;
    out.push("stamp");
    return out;
  }
  if (sameStamp(stamp, tab.stamp) || sameStamp(stamp, tab.failed)) {
    tab.seen = null;
    out.push("unchanged");
    return out;
  }
  if (!sameStamp(stamp, tab.seen)) {
    tab.seen = stamp;
    out.push("seen");
    return out;
  }
  tab.seen = null;
  out.push("reload");
  return out;
}

export class FileWatch {
  private pollTimer = 0;

  constructor(private readonly host: WatchHost) {}

  startPolling(): void {
    if (this.pollTimer) clearInterval(this.pollTimer);
    this.pollTimer = 0;
    if (!this.host.autoReload()) return;
    this.pollTimer = window.setInterval(() => {
      const tab = this.host.active;
      if (tab) void this.checkFile(tab);
    }, POLL_MS);
  }

  checkFile(tab: DocTab | null = this.host.active): Promise<void> | void {
    const host = this.host;
    if (!tab || !host.autoReload() || tab.checking || tab.reopening || host.lockedTab === tab) return;
    const organizer = host.organizerPath();
    if (organizer !== null && samePath(organizer, tab.path)) return;
    tab.checking = true;
    return this.check(tab).finally(() => {
      tab.checking = false;
    });
  }

  private async check(tab: DocTab): Promise<void> {
    const host = this.host;
    let stamp: FileStamp | null;
    try {
      stamp = await host.backend.fileStamp(tab.path);
    } catch {
      return;
    }
    if (!host.tabs.includes(tab) || !host.autoReload()) return;
    for (const outcome of stepWatch(tab, stamp)) {
      if (outcome === "missing") {
        tab.el.classList.add("missing");
        tab.el.title = `${tab.path}\n(The file was moved or deleted.)`;
        if (host.active === tab) {
          host.toast(`\u201c${this.nameOf(tab)}\u201d was moved or deleted. Vellora keeps showing the last version.`);
        }
      } else if (outcome === "back") {
        tab.el.classList.remove("missing");
        tab.el.title = tab.path;
      } else if (outcome === "reload") {
        if (!tab.reopening) await this.reload(tab, stamp!);
      }
    }
  }

  private nameOf(tab: DocTab): string {
    return tab.info.file_name || fileNameOf(tab.path);
  }

  async reload(tab: DocTab, stamp: FileStamp): Promise<void> {
    const host = this.host;
    if (host.printing()) return;
    let info: DocInfo;
    try {
      info = await host.backend.openDocument(tab.path, tab.password);
    } catch (err) {
      tab.failed = stamp;
      if (host.active === tab) {
        const reason =
          isCommandError(err) && err.code === "password_required"
            ? "Its password has changed: close this tab and open the file again."
            : "The last version stays on screen.";
        host.toast(`\u201c${this.nameOf(tab)}\u201d changed, but the new version could not be opened. ${reason}`);
      }
      return;
    }
    if (!host.tabs.includes(tab)) {
      void host.backend.closeDocument(info.doc_id);
      return;
    }
    const oldName = this.nameOf(tab);
    const old = tab.info.doc_id;
    tab.info = info;
    tab.stamp = stamp;
    tab.failed = null;
    host.setTabName(tab);
    if (host.active === tab) {
      host.showAgain(tab);
      host.toast(`Reloaded \u201c${info.file_name || oldName}\u201d: the file changed.`);
    }
    void host.backend.closeDocument(old);
  }
}
