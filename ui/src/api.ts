// The shared pieces of the page in one place: the command client, the error
// texts and the dialog building blocks (also what the browser tests load).

export { invokeCommand, invokeShell, toCommandError, isCommandError, type CommandError } from "./client/command";
export { BackendClient, pathList, dropNotice } from "./client/backend";
export { EventHub } from "./client/events";
export { decodePageImage, type PageImage } from "./client/page-image";
export * from "./client/types";
export { openErrorText, writeErrorText, taskErrorText, signErrorText, noTextMessage } from "./errors";
export { copyToClipboard } from "./clipboard";
export { ModalDialog, type DialogOptions, type DialogButton } from "./dialogs/modal-dialog";
export { dialogText, dialogError, dialogForm, radioRow, fieldGroup, focusSoon, passwordField } from "./dialogs/blocks";
export { Toast, TOAST_MS } from "./dialogs/toast";
export { LinkPrompt, linkHost, type LinkSite } from "./dialogs/link-prompt";
export { routeDialogKeys } from "./dialogs/keys";
