// Stand-in for the frame's shared saving steps until they are part of the
// frame; removed then.

import type { AppController } from "../frame/app";
import { samePath } from "../shared/text";
import { tabName } from "../tabs/doc-tab";
import type { SigningHost } from "./sign-flow";

export type SavingOps = Pick<SigningHost, "destFor" | "changedElsewhere" | "afterWrite" | "stemOf">;

export function savingOf(app: AppController): SavingOps {
  const shared = app as unknown as Partial<SavingOps>;
  if (shared.destFor && shared.changedElsewhere && shared.afterWrite && shared.stemOf) return shared as SavingOps;
  return {
    stemOf: (tab) => tabName(tab.info, tab.path).replace(/\.pdf$/i, ""),
    destFor: async (tab, over, name) => {
      if (over) return { kind: "original", path: tab.path };
      try {
        const chosen = await app.backend.chooseSavePath(name, "pdf", tab.path);
        return chosen ? { kind: "chosen", id: chosen.id } : null;
      } catch {
        app.toast("The Save window could not be opened.");
        return null;
      }
    },
    changedElsewhere: async () => false,
    afterWrite: async (path, openIfNew, password) => {
      const tab = app.tabs.find((t) => samePath(t.path, path));
      if (tab) {
        const info = await app.backend.openDocument(path, password ?? tab.password);
        const old = tab.info.doc_id;
        tab.info = info;
        if (app.active === tab) app.tabsCtl.showActive(true);
        void app.backend.closeDocument(old);
      } else if (openIfNew) await app.openPaths([path], true, password ?? null);
    },
  };
}
