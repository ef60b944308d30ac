// Small builders every dialog body is made of. Text always goes in as text.

export function dialogText(text: string): HTMLParagraphElement {
  const p = document.createElement("p");
  p.className = "dialog-text";
  p.textContent = text;
  return p;
}

export function dialogError(): HTMLParagraphElement {
  const p = document.createElement("p");
  p.className = "dialog-error";
  p.setAttribute("role", "alert");
  return p;
}

export function dialogForm(elements: HTMLElement[]): HTMLDivElement {
  const div = document.createElement("div");
  div.className = "print-form";
  div.append(...elements);
  return div;
}

export function radioRow(
  group: string,
  value: string,
  text: string,
  selected: boolean,
  extra?: HTMLElement | null,
  hint?: string | null,
): { label: HTMLLabelElement; input: HTMLInputElement } {
  const label = document.createElement("label");
  const input = document.createElement("input");
  input.type = "radio";
  input.name = group;
  input.value = value;
  input.checked = selected;
  input.id = `${group}-${value}`;
  label.append(input, document.createTextNode(text));
  if (extra) label.appendChild(extra);
  if (hint) {
    const span = document.createElement("span");
    span.className = "hint";
    span.textContent = hint;
    label.appendChild(span);
  }
  return { label, input };
}

/** A check box row with its title and a small second line. */
export function checkRow(
  id: string,
  title: string,
  detail: string,
  checked: boolean,
  disabled = false,
): { label: HTMLLabelElement; input: HTMLInputElement } {
  const label = document.createElement("label");
  label.className = "check-row";
  const input = document.createElement("input");
  input.type = "checkbox";
  input.id = id;
  input.checked = checked;
  input.disabled = disabled;
  const text = document.createElement("span");
  text.textContent = title;
  const small = document.createElement("small");
  small.textContent = detail;
  text.appendChild(small);
  label.append(input, text);
  return { label, input };
}

export function fieldGroup(legend: string, elements: HTMLElement[]): HTMLFieldSetElement {
  const fieldset = document.createElement("fieldset");
  const caption = document.createElement("legend");
  caption.textContent = legend;
  fieldset.append(caption, ...elements);
  return fieldset;
}

export function focusSoon(element: HTMLElement): void {
  setTimeout(() => {
    element.focus();
    if (element instanceof HTMLInputElement && element.type !== "radio") element.select();
  }, 0);
}

export function passwordField(id: string, text: string): HTMLInputElement {
  const input = document.createElement("input");
  input.type = "password";
  input.id = id;
  input.className = "field dialog-field";
  input.autocomplete = "new-password";
  input.spellcheck = false;
  input.placeholder = text;
  input.setAttribute("aria-label", text);
  return input;
}
