// Protection and cleaning: setting, changing or removing a document's
// password, and removing its hidden information. Both rewrite the shown
// document through the shared saving steps of the frame.

import { toCommandError } from "../client/command";
import type { DocProperties, Security } from "../client/types";
import { checkRow, dialogError, dialogForm, dialogText, focusSoon, passwordField, radioRow } from "../dialogs/blocks";
import { writeErrorText } from "../errors";
import type { ToolHost } from "../frame/tool-host";
import { fileNameOf, samePath } from "../shared/text";
import type { DocTab } from "../tabs/doc-tab";
import { tabName } from "../tabs/doc-tab";
import { hiddenCounts, hiddenGroups, passwordProblem, restrictionText, type HiddenGroup } from "./tool-text";

const NOT_READ = "The document could not be read.";

interface PasswordChoice {
  security: Security;
  password: string | null;
  over: boolean;
}

export class ProtectionTools {
  constructor(private readonly app: ToolHost) {}

  private shown(tab: DocTab): boolean {
    return this.app.active === tab;
  }

  /** Saved over its own file, the tab shows the new version, opened with `password` (or none). */
  private async reopenOwn(tab: DocTab, written: string, password: string | null): Promise<void> {
    if (samePath(tab.path, written)) await this.app.reopenTab(tab, password);
  }

  private async propertiesOf(tab: DocTab): Promise<DocProperties> {
    return this.app.backend.properties(tab.info.doc_id);
  }

  async passwordDialogNow(): Promise<void> {
    const app = this.app;
    const tab = app.active;
    if (!tab || app.dialogOpen()) return;
    if (!(await app.signedGoAhead(tab))) return;
    let props: DocProperties;
    try {
      props = await this.propertiesOf(tab);
    } catch {
      if (this.shown(tab)) app.toast(NOT_READ);
      return;
    }
    if (!this.shown(tab) || app.dialogOpen()) return;
    const isProtected = props.protected;
    if (isProtected && !tab.info.permissions.full) {
      await this.restrictedNotice(tab);
      return;
    }

    const first = passwordField("pw-new", "New password");
    const second = passwordField("pw-confirm", "Type the new password again");
    const show = document.createElement("input");
    show.type = "checkbox";
    show.id = "pw-show";
    const showLabel = document.createElement("label");
    showLabel.append(show, document.createTextNode("Show the password"));
    show.addEventListener("change", () => {
      first.type = show.checked ? "text" : "password";
      second.type = first.type;
    });
    const fields = document.createElement("div");
    fields.className = "pw-fields";
    fields.append(first, second, showLabel);
    const save = app.saveChoice(tab);
    const error = dialogError();

    let remove: HTMLInputElement | null = null;
    const body: HTMLElement[] = [];
    if (!isProtected) {
      body.push(
        dialogText(
          "Anyone who opens the file will need this password. Keep it safe: Vellora cannot recover a forgotten password.",
        ),
        dialogForm([fields, save.element]),
        error,
      );
    } else {
      const removeRow = radioRow(
        "pw",
        "remove",
        tab.password ? "Remove the password: anyone can open the file" : "Remove the protection",
        true,
      );
      const changeRow = radioRow("pw", "change", "Change the password", false);
      remove = removeRow.input;
      fields.classList.add("indent");
      const sync = () => {
        const off = removeRow.input.checked;
        for (const c of [first, second, show]) c.disabled = off;
      };
      removeRow.input.addEventListener("change", sync);
      changeRow.input.addEventListener("change", () => {
        sync();
        focusSoon(first);
      });
      sync();
      body.push(dialogForm([removeRow.label, changeRow.label, fields, save.element]), error);
    }

    let choice: PasswordChoice | null = null;
    const pressed = await app.dialog.show({
      title: isProtected ? "Password" : "Protect with a password",
      body,
      buttons: [
        { label: "Cancel", value: "cancel" },
        isProtected
          ? { label: "Save", value: "save", primary: true }
          : { label: "Protect", value: "protect", primary: true },
      ],
      focus: isProtected ? undefined : first,
      onButton: () => {
        if (remove?.checked) {
          choice = { security: { mode: "remove" }, password: null, over: save.over() };
          return true;
        }
        const problem = passwordProblem(first.value, second.value);
        if (problem) {
          error.textContent = problem.text;
          focusSoon(problem.focus === "second" ? second : first);
          return false;
        }
        choice = { security: { mode: "set", password: first.value }, password: first.value, over: save.over() };
        return true;
      },
    });
    first.value = "";
    second.value = "";
    const chosen = choice as PasswordChoice | null;
    if (pressed === null || !chosen || !this.shown(tab)) return;

    const setting = chosen.password !== null;
    const suggested = `${app.stemOf(tab)} (${setting ? "protected" : "unlocked"}).pdf`;
    const dest = await app.destFor(tab, chosen.over, suggested);
    if (!dest || !this.shown(tab)) return;
    const written = await app.writePdf(tab, app.identitySpec(tab, chosen.security), dest);
    if (written === null) return;
    await this.reopenOwn(tab, written, chosen.password);
    app.toast(
      setting
        ? `\u201c${fileNameOf(written)}\u201d is protected with a password now.`
        : `\u201c${fileNameOf(written)}\u201d opens without a password now.`,
    );
  }

  private async restrictedNotice(tab: DocTab): Promise<void> {
    const app = this.app;
    if (tab.password) {
      const pressed = await app.dialog.show({
        title: "Password",
        body: [
          dialogText(
            "This document's owner restricts what may be changed, so its protection cannot be changed. " +
              "You can still save it without the password you typed to open it.",
          ),
        ],
        buttons: [
          { label: "Close", value: "close" },
          { label: "Remove password\u2026", value: "remove", primary: true },
        ],
      });
      if (pressed === "remove" && this.shown(tab)) await this.removePasswordNow();
      return;
    }
    await app.dialog.show({
      title: "Password",
      body: [
        dialogText(
          "This document's owner restricts what may be changed. To change its protection, open it with its owner password.",
        ),
      ],
      buttons: [{ label: "Close", value: "close", primary: true }],
    });
  }

  /** The menu step: a shown tab opened with a password, after the signed-document warning. */
  async removePasswordMenu(): Promise<void> {
    const app = this.app;
    const tab = app.active;
    if (!tab || !tab.password || app.dialogOpen()) return;
    if (!(await app.signedGoAhead(tab))) return;
    await this.removePasswordNow();
  }

  async removePasswordNow(): Promise<void> {
    const app = this.app;
    const tab = app.active;
    if (!tab || !tab.password || app.dialogOpen()) return;
    const full = tab.info.permissions.full;
    const save = app.saveChoice(tab);
    const body: HTMLElement[] = [
      dialogText(
        `\u201c${tabName(tab.info, tab.path)}\u201d will open without a password. Anyone who has the file can then read it.`,
      ),
    ];
    if (!full) body.push(dialogText(restrictionText(tab.info.permissions)));
    body.push(dialogForm([save.element]));
    let over = true;
    const pressed = await app.dialog.show({
      title: "Remove password",
      body,
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Remove password", value: "remove", primary: true },
      ],
      onButton: () => {
        over = save.over();
        return true;
      },
    });
    if (pressed !== "remove" || !this.shown(tab)) return;
    const dest = await app.destFor(tab, over, `${app.stemOf(tab)} (unlocked).pdf`);
    if (!dest || !this.shown(tab)) return;
    const security: Security = full ? { mode: "remove" } : { mode: "remove_open_password" };
    const written = await app.writePdf(tab, app.identitySpec(tab, security), dest);
    if (written === null) return;
    await this.reopenOwn(tab, written, null);
    app.toast(`\u201c${fileNameOf(written)}\u201d opens without a password now.`);
  }

  async cleanDialogNow(): Promise<void> {
    const app = this.app;
    const tab = app.active;
    if (!tab || app.dialogOpen()) return;
    if (!(await app.signedGoAhead(tab))) return;
    let props: DocProperties;
    let groups: HiddenGroup[];
    try {
      props = await this.propertiesOf(tab);
      if (!this.shown(tab)) return;
      if (props.protected && !tab.info.permissions.full) {
        app.toast("This document's owner does not allow changing it.");
        return;
      }
      groups = hiddenGroups(hiddenCounts(await app.backend.inspectHidden(tab.path, tab.password, tab.info.page_count)));
    } catch (err) {
      const e = toCommandError(err);
      if (this.shown(tab)) app.toast(writeErrorText(e.code, e));
      return;
    }
    if (!this.shown(tab) || app.dialogOpen()) return;

    if (groups.every((g) => g.detail === "")) {
      await app.dialog.show({
        title: "Remove hidden information",
        body: [dialogText("This document has no hidden information: no metadata, scripts or attached files.")],
        buttons: [{ label: "Close", value: "close", primary: true }],
      });
      return;
    }

    const rows = groups.map((g) => {
      const found = g.detail !== "";
      return { group: g, ...checkRow(g.id, g.title, found ? g.detail : "None found", found, !found) };
    });
    const save = app.saveChoice(tab);
    const error = dialogError();
    const body: HTMLElement[] = [dialogText("Found in this document:"), dialogForm(rows.map((r) => r.label))];
    if (props.protected && !tab.password) {
      body.push(dialogText("Its owner's permission settings are removed too (the file has no password to keep)."));
    }
    body.push(dialogForm([save.element]), error);
    let over = true;
    const pressed = await app.dialog.show({
      title: "Remove hidden information",
      body,
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Remove", value: "remove", primary: true },
      ],
      onButton: () => {
        if (!rows.some((r) => r.input.checked)) {
          error.textContent = "Tick what to remove.";
          return false;
        }
        over = save.over();
        return true;
      },
    });
    if (pressed !== "remove" || !this.shown(tab)) return;
    const ticked = (key: HiddenGroup["key"]) => rows.some((r) => r.group.key === key && r.input.checked);
    const clean = { metadata: ticked("metadata"), scripts: ticked("scripts"), attachments: ticked("attachments") };
    const password = tab.password;
    const security: Security = password
      ? { mode: "set", password }
      : props.protected
        ? { mode: "remove" }
        : { mode: "keep" };
    const dest = await app.destFor(tab, over, `${app.stemOf(tab)} (clean).pdf`);
    if (!dest || !this.shown(tab)) return;
    const written = await app.writePdf(tab, app.identitySpec(tab, security, clean), dest);
    if (written === null) return;
    await this.reopenOwn(tab, written, password);
    app.toast(`Hidden information removed. Saved \u201c${fileNameOf(written)}\u201d.`);
  }
}
