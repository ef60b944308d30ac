// A bare start used until the application frame takes over: it asks for the
// start-up document and shows the start card, so both hosts show a page and
// record their start-up marks.

import { BackendClient } from './client/backend';
import { routeDialogKeys } from './dialogs/keys';
import { LinkPrompt } from './dialogs/link-prompt';
import { ModalDialog } from './dialogs/modal-dialog';
import { Toast } from './dialogs/toast';
import { openErrorText } from './errors';

export interface BareShell {
  backend: BackendClient;
  dialog: ModalDialog;
  prompt: LinkPrompt;
  toast: Toast;
}

function byId(id: string): HTMLElement {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing #${id}`);
  return el;
}

export async function bootBare(backend: BackendClient): Promise<BareShell> {
  const shell: BareShell = {
    backend,
    dialog: new ModalDialog(byId('dialog')),
    prompt: new LinkPrompt(byId('modal')),
    toast: new Toast(byId('toast')),
  };
  routeDialogKeys(shell.dialog, shell.prompt);
  document.addEventListener('contextmenu', (event) => {
    if (!(event.target instanceof HTMLInputElement)) event.preventDefault();
  });

  backend.mark('startup_requested');
  try {
    await backend.startupDocument();
    backend.mark('startup_received');
  } catch (err) {
    shell.toast.show(openErrorText(err));
  }
  byId('empty').classList.remove('hidden');
  backend.mark('empty_state_shown');
  return shell;
}
