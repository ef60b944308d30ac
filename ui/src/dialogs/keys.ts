// Until the application's keyboard map routes keys itself, the open modal
// layers get the keys first: the dialog's own handling, and Escape for the
// link prompt.

import type { LinkPrompt } from "./link-prompt";
import type { ModalDialog } from "./modal-dialog";

export function routeDialogKeys(dialog: ModalDialog, prompt?: LinkPrompt): () => void {
  const onKey = (event: KeyboardEvent): void => {
    if (prompt?.isOpen) {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        prompt.closeModal(false);
      }
      return;
    }
    if (dialog.isOpen) dialog.handleKey(event);
  };
  document.addEventListener("keydown", onKey, true);
  return () => document.removeEventListener("keydown", onKey, true);
}
