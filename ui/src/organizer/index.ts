// The page organizer's entry: builds the screen with its hooks into the frame
// and plugs it in as the "organize" tool.

import type { DocTab } from "../tabs/doc-tab";
import { writeErrorText } from "../errors";
import type { AppController } from "../frame/app";
import { samePath } from "../shared/text";
import { organizerKey } from "./keys";
import { organizerElements, OrganizerView } from "./organizer";

export { OrganizerView } from "./organizer";
export * from "./items";
export * from "./grid-math";

/** What the organizer needs of the frame's saving operations. */
interface Saving {
  afterWrite?(path: string, openIfNew: boolean, password: string | null): Promise<void>;
  reopenTab?(tab: DocTab, password: string | null): Promise<void>;
  signedGoAhead?(tab: DocTab): Promise<boolean>;
}

/** Opens the organizer over the shown tab, when its document may be changed. */
export async function openOrganize(app: AppController, view: OrganizerView): Promise<void> {
  const tab = app.active;
  if (!tab || app.dialog.isOpen || view.isOpen()) return;
  if (!tab.info.permissions.organize) {
    app.toast("This document's owner does not allow changing its pages.");
    return;
  }
  const saving = app as unknown as Saving;
  if (tab.info.signatures > 0 && saving.signedGoAhead && !(await saving.signedGoAhead(tab))) return;
  if (app.active !== tab || app.dialog.isOpen || view.isOpen()) return;
  app.parts.search?.close();
  view.open(tab.path, tab.password, tab.info, tab.stamp);
}

/** Builds the organizer and fills its slots in the frame. */
export function installOrganizer(app: AppController): OrganizerView {
  const saving = app as unknown as Saving;
  const view = new OrganizerView(app.backend, app.dialog, organizerElements(), {
    toast: (text) => app.toast(text),
    openSource: (path) => app.openSource(path),
    saved: async (path, openIfNew, password) => {
      if (saving.afterWrite) await saving.afterWrite(path, openIfNew, password);
      else if (openIfNew) await app.openPaths([path], true, password);
    },
    closed: () => {
      if (app.doc) app.viewer.focus();
      app.tabsCtl.scheduleFlush();
    },
    errorMessage: (code) => writeErrorText(code),
    sourceChanged: (path) => {
      const tab = app.tabs.find((t) => samePath(t.path, path));
      if (tab && saving.reopenTab) void saving.reopenTab(tab, tab.password);
    },
  });
  app.parts.organizer = {
    isOpen: () => view.isOpen(),
    open: () => void openOrganize(app, view),
    handleKey: (e) => organizerKey(view, e),
    basePath: () => view.basePath,
  };
  app.tools.organize = () => void openOrganize(app, view);
  return view;
}
