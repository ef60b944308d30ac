// The key bindings as the help dialog lists them, in the order the keyboard
// router (keyboard.ts) tries them. A binding added there is added here.

export const KEY_MAP: ReadonlyArray<readonly [keys: string, action: string]> = [
  ["Ctrl+O", "Open a PDF"],
  ["Ctrl+W, Ctrl+F4", "Close the tab"],
  ["Ctrl+Tab, Ctrl+Page Down", "Next tab"],
  ["Ctrl+Shift+Tab, Ctrl+Page Up", "Previous tab"],
  ["Ctrl+P", "Print"],
  ["Ctrl+D", "Document properties"],
  ["F11", "Full screen"],
  ["Ctrl+F", "Find in document"],
  ["F3, Shift+F3", "Next match, previous match"],
  ["F4", "Show or hide the side panel"],
  ["Ctrl+A", "Select the text of the current page"],
  ["Ctrl+C, Ctrl+Insert", "Copy the selected text"],
  ["Esc", "Close find, clear the selection, leave full screen"],
  ["Ctrl+G", "Go to page"],
  ["Ctrl+Shift+=, Ctrl+Shift+-", "Rotate the view right, left"],
  ["Ctrl+=, Ctrl+-", "Zoom in, zoom out"],
  ["Ctrl+0", "Fit page"],
  ["Ctrl+1", "Actual size (100 %)"],
  ["Ctrl+2", "Fit width"],
  ["Page Down, Page Up, Space, Shift+Space", "Scroll by a screen"],
  ["Down, Up", "Scroll a little"],
  ["Home, End", "First page, last page"],
  ["Left, Right", "Previous page, next page (when the page fits the width)"],
  ["F1", "This list"],
];

export function keyMapList(): HTMLElement {
  const list = document.createElement("dl");
  list.className = "props keys";
  for (const [keys, action] of KEY_MAP) {
    const dt = document.createElement("dt");
    dt.textContent = keys;
    const dd = document.createElement("dd");
    dd.textContent = action;
    list.append(dt, dd);
  }
  return list;
}
