// The page organizer's entry: builds the screen with its hooks into the frame
// and plugs it in as the "organize" tool.

import { writeErrorText } from "../errors";
import type { ToolHost } from "../frame/tool-host";
import { samePath } from "../shared/text";
import { organizerKey } from "./keys";
import { organizerElements, OrganizerView } from "./organizer";

export { OrganizerView } from "./organizer";
export * from "./items";
export * from "./grid-math";

/** Opens the organizer over the shown tab, when its document may be changed. */
export async function openOrganize(app: ToolHost, view: OrganizerView): Promise<void> {
  const tab = app.active;
  if (!tab || app.dialog.isOpen || view.isOpen()) return;
  if (!tab.info.permissions.organize) {
    app.toast("This document's owner does not allow changing its pages.");
    return;
  }
  if (tab.info.signatures > 0 && !(await app.signedGoAhead(tab))) return;
  if (app.active !== tab || app.dialog.isOpen || view.isOpen()) return;
  app.parts.search?.close();
  view.open(tab.path, tab.password, tab.info, tab.stamp);
}

/** Builds the organizer and fills its slots in the frame. */
export function installOrganizer(app: ToolHost): OrganizerView {
  const view = new OrganizerView(app.backend, app.dialog, organizerElements(), {
    toast: (text) => app.toast(text),
    openSource: (path) => app.openSource(path),
    saved: (path, openIfNew, password) => app.afterWrite(path, openIfNew, password),
    closed: () => {
      if (app.doc) app.viewer.focus();
      app.scheduleFlush();
    },
    errorMessage: (code, refused) => writeErrorText(code, refused),
    sourceChanged: (path) => {
      const tab = app.tabs.find((t) => samePath(t.path, path));
      if (tab) void app.reopenTab(tab, tab.password);
    },
  });
  app.parts.organizer = {
    isOpen: () => view.isOpen(),
    open: () => void openOrganize(app, view),
    handleKey: (e) => organizerKey(view, e),
    basePath: () => view.basePath,
  };
  app.tools.organize = () => void openOrganize(app, view);
  // Closing the window with unsaved changes asks the organizer's own question.
  app.holdClose(() => (view.isOpen() && view.dirty ? view.close() : Promise.resolve(true)));
  return view;
}
