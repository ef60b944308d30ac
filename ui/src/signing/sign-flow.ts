// Signing from the interface: the box is placed, a certificate of the
// certificate database is chosen (or a personal signing ID made or removed),
// the reason, location, time stamp and validation options are set and kept
// in the settings, a place is chosen, and sign_document writes the file.

import type { BackendClient } from "../client/backend";
import { toCommandError } from "../client/command";
import type { CertificateEntry, Dest, Settings } from "../client/types";
import { checkRow, dialogError, dialogForm, dialogText, fieldGroup, radioRow } from "../dialogs/blocks";
import type { ModalDialog } from "../dialogs/modal-dialog";
import { signErrorText } from "../errors";
import { fileNameOf } from "../shared/text";
import type { DocTab } from "../tabs/doc-tab";
import { tabName } from "../tabs/doc-tab";
import type { SignatureBox } from "./box-math";
import { certificateRowText, certificateWarning, limitEdit, signFieldsProblem, signingIdProblem } from "./texts";

export interface SignChoices {
  cert: string | null;
  reason: string;
  location: string;
  timestamp: boolean;
  url: string;
  ltv: boolean;
  over: boolean;
}

export type SignChoice = "sign" | "refresh" | "new-id" | `remove:${string}` | null;

export interface SigningHost {
  readonly backend: Pick<
    BackendClient,
    "properties" | "listCertificates" | "createSigningId" | "deleteSigningId" | "signDocument"
  >;
  readonly dialog: ModalDialog;
  readonly active: DocTab | null;
  settings: Settings;
  saveSettings(): Promise<void>;
  toast(text: string): void;
  focusView(): void;
  /** Places the signature box; null when cancelled. */
  pickBox(): Promise<SignatureBox | null>;
  /** The page's default time-stamp address. */
  readonly defaultTimestampUrl: string;
  // The shared saving steps.
  destFor(tab: DocTab, over: boolean, suggestedName: string): Promise<Dest | null>;
  changedElsewhere(tab: DocTab): Promise<boolean>;
  afterWrite(path: string, openIfNew: boolean, password?: string | null): Promise<void>;
  stemOf(tab: DocTab): string;
}

const SIGN_TITLE = "Sign with a certificate";
const PIN_TEXT = "If your certificate is on a USB token, enter its PIN in the window Vellora shows.";
const ONLINE_TEXT = " Vellora is also contacting the time-stamp and certificate services.";

function field(id: string, placeholder: string, value: string, max: number): HTMLInputElement {
  const input = document.createElement("input");
  input.type = "text";
  input.id = id;
  input.className = "field";
  input.spellcheck = false;
  input.autocomplete = "off";
  input.placeholder = placeholder;
  input.value = value;
  // At most `max` characters, counted as the back end counts them (the
  // field's own limit counts UTF-16 units: 199 letters and an emoji did not
  // fit). Registered before any other listener, which then reads the text kept.
  let before = input.value;
  const keep = () => {
    const limited = limitEdit(before, input.value, max);
    if (limited) {
      input.value = limited.value;
      input.setSelectionRange(limited.caret, limited.caret);
    }
    before = input.value;
  };
  input.addEventListener("input", (e) => {
    if (!(e as InputEvent).isComposing) keep();
  });
  input.addEventListener("compositionend", keep);
  return input;
}

function labelled(text: string, input: HTMLElement): HTMLLabelElement {
  const label = document.createElement("label");
  const span = document.createElement("span");
  span.textContent = text;
  label.append(span, input);
  return label;
}

export class SignFlow {
  /** The certificate of the last signing in this run; never saved. */
  lastCert: string | null = null;

  constructor(private readonly host: SigningHost) {}

  /**
   * The whole signing of the active tab; answers "remove-password" when the
   * user chose to remove the document's password first (the caller starts
   * that tool once this flow has ended).
   */
  async signNow(): Promise<"remove-password" | null> {
    const host = this.host;
    const tab = host.active;
    if (!tab || host.dialog.isOpen) return null;
    const info = tab.info;
    const still = () => host.active === tab && tab.info === info;

    let isProtected: boolean;
    try {
      isProtected = (await host.backend.properties(info.doc_id)).protected;
    } catch {
      host.toast("The document could not be read.");
      return null;
    }
    if (!still() || host.dialog.isOpen) return null;
    if (isProtected) {
      if (tab.password) {
        const answer = await host.dialog.show({
          title: SIGN_TITLE,
          body: [
            dialogText(
              "A password-protected document cannot be signed. Save it without its password first, then sign that file.",
            ),
          ],
          buttons: [
            { label: "Close", value: "close" },
            { label: "Remove password\u2026", value: "remove", primary: true },
          ],
        });
        return answer === "remove" && still() ? "remove-password" : null;
      }
      await host.dialog.show({
        title: SIGN_TITLE,
        body: [dialogText("This document is protected by its owner, so it cannot be signed.")],
        buttons: [{ label: "Close", value: "close", primary: true }],
      });
      return null;
    }

    const box = await host.pickBox();
    if (!box || !still()) return null;
    host.focusView();

    let { certs, failed } = await this.list();
    const usable = certs.filter((c) => c.usable);
    const s = host.settings;
    const choices: SignChoices = {
      cert: usable.find((c) => c.id === this.lastCert)?.id ?? usable[0]?.id ?? null,
      reason: s.sign_reason,
      location: s.sign_location,
      timestamp: s.sign_timestamp,
      url: s.sign_timestamp_url,
      ltv: s.sign_ltv,
      over: false,
    };

    for (;;) {
      if (!still()) return null;
      const answer = await this.signChoices(tab, certs, failed, choices);
      if (answer === null || !still()) return null;
      if (answer === "sign") break;
      if (answer === "refresh") {
        ({ certs, failed } = await this.list());
      } else if (answer === "new-id") {
        const made = await this.newSigningId();
        ({ certs, failed } = await this.list());
        if (made) choices.cert = made.id;
      } else {
        const id = answer.slice("remove:".length);
        const name = certs.find((c) => c.id === id)?.name ?? "This ID";
        const ok = await host.dialog.show({
          title: "Remove this signing ID?",
          body: [
            dialogText(
              `\u201c${name}\u201d and its key will be removed from this computer. Documents already signed with it stay signed, but you cannot sign with it again.`,
            ),
          ],
          buttons: [
            { label: "Cancel", value: "cancel" },
            { label: "Remove", value: "ok", primary: true },
          ],
        });
        if (ok === "ok") {
          try {
            await host.backend.deleteSigningId(id);
          } catch {
            host.toast("The signing ID could not be removed.");
          }
          ({ certs, failed } = await this.list());
          if (choices.cert === id) choices.cert = null;
        }
      }
    }

    const cert = certs.find((c) => c.id === choices.cert);
    if (!cert) return null;
    this.lastCert = cert.id;
    host.settings = {
      ...host.settings,
      sign_reason: choices.reason,
      sign_location: choices.location,
      sign_timestamp: choices.timestamp,
      sign_timestamp_url: choices.url,
      sign_ltv: choices.ltv,
    };
    void host.saveSettings();

    const dest = await host.destFor(tab, choices.over, `${host.stemOf(tab)} (signed).pdf`);
    if (!dest || !still()) return null;
    if (await host.changedElsewhere(tab)) return null;
    if (!still()) return null;

    const reason = choices.reason.trim();
    const location = choices.location.trim();
    const url = choices.url.trim();
    const online = choices.timestamp || choices.ltv;
    void host.dialog.show({
      title: "Signing\u2026",
      body: [dialogText(online ? PIN_TEXT + ONLINE_TEXT : PIN_TEXT)],
      buttons: [{ label: "Please wait", value: "wait" }],
      dismissable: false,
    });
    host.dialog.setBusy(true);
    let written: { path: string; notes: string[] };
    try {
      written = await host.backend.signDocument({
        path: tab.path,
        doc: info.doc_id,
        page: box.page,
        rect: box.rect,
        cert: cert.id,
        options: {
          reason: reason === "" ? null : reason,
          location: location === "" ? null : location,
          timestamp_url: choices.timestamp ? url : null,
          ltv: choices.ltv,
          utc_offset_minutes: -new Date().getTimezoneOffset(),
        },
        dest,
      });
    } catch (err) {
      host.dialog.close(null);
      const code = toCommandError(err).code;
      if (code === "cancelled") host.toast("Signing was cancelled: nothing was saved.");
      else
        await host.dialog.show({
          title: "The document was not signed",
          body: [dialogText(signErrorText(code))],
          buttons: [{ label: "OK", value: "ok", primary: true }],
        });
      return null;
    }
    host.dialog.close(null);
    await host.afterWrite(written.path, true);
    host.toast(`Signed: \u201c${fileNameOf(written.path)}\u201d.`);
    const notes = Array.isArray(written.notes) ? written.notes.filter((n) => typeof n === "string") : [];
    if (notes.length > 0 && !host.dialog.isOpen) {
      await host.dialog.show({
        title: "Signed, with a note",
        body: notes.map((n) => dialogText(n)),
        buttons: [{ label: "OK", value: "ok", primary: true }],
      });
    }
    return null;
  }

  private async list(): Promise<{ certs: CertificateEntry[]; failed: boolean }> {
    try {
      const certs = await this.host.backend.listCertificates();
      return { certs: Array.isArray(certs) ? certs : [], failed: false };
    } catch {
      return { certs: [], failed: true };
    }
  }

  /** The sign dialog; the choices follow every edit and are copied once more when it closes. */
  async signChoices(
    tab: DocTab,
    certs: readonly CertificateEntry[],
    listFailed: boolean,
    choices: SignChoices,
  ): Promise<SignChoice> {
    const host = this.host;
    const dialog = host.dialog;
    const radios: HTMLInputElement[] = [];
    const list = document.createElement("fieldset");
    list.className = "cert-list";
    const legend = document.createElement("legend");
    legend.textContent = "Sign as";
    list.appendChild(legend);
    if (certs.length === 0) {
      list.appendChild(
        dialogText(
          listFailed
            ? "The certificates on this computer could not be read."
            : "No certificate that can sign was found. If you have a USB token (such as a Class 3 DSC), plug it in and press Refresh \u2014 or create a personal signing ID.",
        ),
      );
    }
    for (const cert of certs) {
      const row = document.createElement("label");
      row.className = cert.usable ? "cert-row" : "cert-row unusable";
      const radio = document.createElement("input");
      radio.type = "radio";
      radio.name = "cert";
      radio.value = cert.id;
      radio.disabled = !cert.usable;
      radio.checked = cert.usable && cert.id === choices.cert;
      radios.push(radio);
      const text = certificateRowText(cert);
      const words = document.createElement("span");
      const title = document.createElement("b");
      title.textContent = text.title;
      const detail = document.createElement("small");
      detail.textContent = text.detail;
      words.append(title, detail);
      row.append(radio, words);
      if (cert.personal) {
        const remove = document.createElement("button");
        remove.type = "button";
        remove.className = "link-button";
        remove.textContent = "Remove";
        remove.setAttribute("aria-label", `Remove the signing ID ${cert.name}`);
        remove.addEventListener("click", (e) => {
          e.preventDefault();
          if (!dialog.busy) dialog.close(`remove:${cert.id}`);
        });
        row.appendChild(remove);
      }
      list.appendChild(row);
    }
    const tools = document.createElement("div");
    tools.className = "cert-tools";
    const refresh = document.createElement("button");
    refresh.type = "button";
    refresh.id = "sign-refresh";
    refresh.className = "secondary";
    refresh.textContent = "Refresh";
    refresh.addEventListener("click", () => dialog.close("refresh"));
    const newId = document.createElement("button");
    newId.type = "button";
    newId.id = "sign-new-id";
    newId.className = "secondary";
    newId.textContent = "New personal signing ID\u2026";
    newId.addEventListener("click", () => dialog.close("new-id"));
    tools.append(refresh, newId);
    list.appendChild(tools);

    const reason = field("sign-reason", "Optional, e.g. I approve this document", choices.reason, 200);
    const location = field("sign-location", "Optional, e.g. Kolkata", choices.location, 200);
    const fields = document.createElement("div");
    fields.className = "sign-fields";
    fields.append(labelled("Reason", reason), labelled("Location", location));

    const options = document.createElement("div");
    options.className = "sign-options";
    const ts = checkRow(
      "sign-timestamp",
      "Add a trusted time stamp",
      "Proves when you signed, even after your certificate expires. Vellora contacts this service once, while signing:",
      choices.timestamp,
    );
    const url = document.createElement("input");
    url.type = "text";
    url.id = "sign-ts-url";
    url.className = "field ts-url";
    url.spellcheck = false;
    url.autocomplete = "off";
    url.setAttribute("aria-label", "Time-stamp service address");
    url.value = choices.url;
    url.disabled = !choices.timestamp;
    const ltv = checkRow(
      "sign-ltv",
      "Add long-term validation information",
      "Keeps the certificates and their revocation status in the file, so the signature can still be checked years from now. Vellora contacts your certificate authority\u2019s services while signing.",
      choices.ltv,
    );
    options.append(ts.label, url, ltv.label);

    const copy = radioRow("signsave", "copy", "Save as a new file\u2026", !choices.over);
    const over = radioRow("signsave", "over", `Save over \u201c${tabName(tab.info, tab.path)}\u201d`, choices.over);
    const save = dialogForm([fieldGroup("Save", [copy.label, over.label])]);

    const warn = document.createElement("p");
    warn.className = "dialog-text sign-warn";
    const error = dialogError();

    const selected = () => radios.find((r) => r.checked && !r.disabled)?.value ?? null;
    const showWarning = () => {
      warn.textContent = certificateWarning(certs.find((c) => c.id === selected()) ?? null);
    };
    const read = () => {
      choices.cert = selected();
      choices.reason = reason.value;
      choices.location = location.value;
      choices.timestamp = ts.input.checked;
      choices.url = url.value.trim();
      choices.ltv = ltv.input.checked;
      choices.over = over.input.checked;
    };
    for (const input of [reason, location, url]) input.addEventListener("input", read);
    for (const input of [ts.input, ltv.input, copy.input, over.input]) input.addEventListener("change", read);
    ts.input.addEventListener("change", () => (url.disabled = !ts.input.checked));
    for (const radio of radios)
      radio.addEventListener("change", () => {
        read();
        showWarning();
      });
    showWarning();

    const focus = radios.find((r) => r.checked && !r.disabled);
    const answer = await dialog.show({
      title: SIGN_TITLE,
      className: "print sign-dialog",
      body: [list, fields, options, save, warn, error],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Sign", value: "sign", primary: true },
      ],
      ...(focus ? { focus } : {}),
      onButton: (value) => {
        if (value !== "sign") return true;
        read();
        const problem = signFieldsProblem(
          {
            certOk: certs.some((c) => c.id === choices.cert),
            reason: choices.reason,
            location: choices.location,
            timestamp: choices.timestamp,
            url: choices.url,
          },
          host.defaultTimestampUrl,
        );
        error.textContent = problem ?? "";
        return problem === null;
      },
    });
    read();
    if (answer === "sign" || answer === "refresh" || answer === "new-id") return answer;
    if (answer !== null && answer.startsWith("remove:")) return answer as SignChoice;
    return null;
  }

  /** The dialog that makes a personal signing ID; the new entry, or null. */
  async newSigningId(): Promise<CertificateEntry | null> {
    const host = this.host;
    const make = (id: string, text: string, max: number, type = "text") => {
      const input = document.createElement("input");
      input.type = type;
      input.id = id;
      input.className = "field dialog-field";
      input.maxLength = max;
      input.spellcheck = false;
      input.autocomplete = "off";
      input.placeholder = text;
      input.setAttribute("aria-label", text);
      return input;
    };
    const name = make("id-name", "Your name (as it should appear)", 64);
    const org = make("id-org", "Organization (optional)", 64);
    const email = make("id-email", "E-mail address (optional)", 128, "email");
    const error = dialogError();
    let made: CertificateEntry | null = null;
    const answer = await host.dialog.show({
      title: "New personal signing ID",
      className: "print",
      body: [
        dialogText(
          "Vellora makes a signing key and certificate in your certificate database. The key is kept in that database on this computer: anyone who can use your account can export it with NSS\u2019s tools (pk12util). Because no authority confirms who you are, others will see \u201cunknown signer\u201d \u2014 for official documents use a certificate from a licensed authority (such as a DSC).",
        ),
        name,
        org,
        email,
        error,
      ],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Create", value: "ok", primary: true },
      ],
      focus: name,
      onButton: async (value) => {
        if (value !== "ok") return true;
        const n = name.value.trim();
        const e = email.value.trim();
        const problem = signingIdProblem(n, org.value, e);
        if (problem) {
          error.textContent = problem;
          return false;
        }
        error.textContent = "";
        const o = org.value.trim();
        try {
          made = await host.backend.createSigningId(n, o === "" ? null : o, e === "" ? null : e);
          return true;
        } catch (err) {
          error.textContent =
            toCommandError(err).code === "not_allowed"
              ? "Personal signing IDs cannot be made on this computer."
              : "The signing ID could not be made.";
          return false;
        }
      },
    });
    if (answer !== "ok" || !made) return null;
    const entry: CertificateEntry = made;
    host.toast(`Signing ID \u201c${entry.name}\u201d created.`);
    return entry;
  }
}
