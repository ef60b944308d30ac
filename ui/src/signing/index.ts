// Signing and signature checking in the window: the one hook the frame calls.
// It fills the frame's slots for the signature bar and the box picker, adds
// the "Sign with a certificate…" tool and hands the visible signature fields
// to the page's links.

import type { ToolHost } from "../frame/tool-host";
import { defaultTimestampUrl } from "../frame/settings";
import type { ViewLink } from "../reading/text-cache";
import { SignatureBoxPicker } from "./picker";
import { SignatureBar } from "./signature-bar";
import { SignFlow } from "./sign-flow";

function byId(id: string): HTMLElement {
  const el = document.getElementById(id);
  if (!el) throw new Error(`the page has no #${id}`);
  return el;
}

export interface Signing {
  bar: SignatureBar;
  picker: SignatureBoxPicker;
  flow: SignFlow;
  links(page: number): ViewLink[];
}

export function installSigning(app: ToolHost): Signing {
  const { viewer } = app;
  const bar = new SignatureBar({
    backend: app.backend,
    dialog: app.dialog,
    get active() {
      return app.active;
    },
    bar: { bar: byId("sig-bar"), icon: byId("sig-icon"), text: byId("sig-text") },
    redrawPages: () => viewer.invalidateOverlays(),
  });
  const picker = new SignatureBoxPicker(viewer);
  const flow = new SignFlow({
    backend: app.backend,
    dialog: app.dialog,
    get active() {
      return app.active;
    },
    get settings() {
      return app.settings;
    },
    set settings(s) {
      app.settings = s;
    },
    saveSettings: () => app.saveSettings(),
    toast: (text) => app.toast(text),
    focusView: () => viewer.focus(),
    pickBox: () => picker.pick(),
    defaultTimestampUrl,
    destFor: (tab, over, name) => app.destFor(tab, over, name),
    changedElsewhere: (tab) => app.changedElsewhere(tab),
    afterWrite: (path, openIfNew, password) => app.afterWrite(path, openIfNew, password ?? null),
    stemOf: (tab) => app.stemOf(tab),
  });

  app.parts.signatures = {
    refresh: (tab) => bar.refresh(tab),
    hideBar: () => bar.hideBar(),
    showDetails: (index) => bar.showDetails(index),
    links: (page) => bar.links(page),
  };
  app.parts.picker = { cancel: () => picker.cancel() };
  app.tools.sign = () => {
    let next: "remove-password" | null = null;
    void app
      .inFlow(async () => {
        next = await flow.signNow();
      })
      .then(() => {
        if (next === "remove-password") app.tools.removePassword?.();
      });
  };
  app.updateMoreMenu();
  return { bar, picker, flow, links: (page) => bar.links(page) };
}
