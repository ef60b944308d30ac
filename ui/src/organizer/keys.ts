// The organizer's keys. While the screen is open the frame's key router hands
// every key here; the answer false leaves the key to the focused bar button.

import { focusTarget } from "./grid-math";
import { moveItemsBy, rangeKeys } from "./items";
import { BAR_BUTTONS, type OrganizerView } from "./organizer";

const ARROWS = ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"];

function barButtonFocused(view: OrganizerView): boolean {
  const active = document.activeElement;
  return BAR_BUTTONS.some((id) => view.el.buttons[id] === active);
}

/** Moves the focus through the enabled bar buttons and the grid, wrapping round. */
function cycleFocus(view: OrganizerView, back: boolean): void {
  const stops: HTMLElement[] = BAR_BUTTONS.map((id) => view.el.buttons[id]).filter(
    (b) => !b.disabled && b.getClientRects().length > 0,
  );
  stops.push(view.el.grid);
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const next = at < 0 ? (back ? stops.length - 1 : 0) : (at + (back ? -1 : 1) + stops.length) % stops.length;
  stops[next]!.focus({ preventScroll: true });
}

/** Handles a key while the organizer is open; false when the focused button should act on it. */
export function organizerKey(view: OrganizerView, e: KeyboardEvent): boolean {
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;
  if ((key === "Enter" || key === " ") && !ctrl && !e.altKey && barButtonFocused(view)) return false;
  if (view.busy) return true;

  const focusAt = view.positionOf(view.focusKey);
  if (
    view.selected.size === 0 &&
    focusAt >= 0 &&
    (key === "Delete" || key === "Backspace" || e.altKey || (ctrl && e.shiftKey))
  ) {
    view.selected = new Set([view.focusKey!]);
    view.anchor = view.focusKey;
  }

  if (key === "Escape") {
    if (view.grid.drag) view.grid.endDrag();
    else void view.close();
    return true;
  }
  if (ctrl && !e.altKey) {
    if (lower === "z" && !e.shiftKey) return (view.undo(), true);
    if ((lower === "z" && e.shiftKey) || lower === "y") return (view.redo(), true);
    if (lower === "a" && !e.shiftKey) return (view.selectAll(), true);
    if (lower === "s") return (void (e.shiftKey ? view.saveAs() : view.save()), true);
    if (e.shiftKey && (key === "+" || key === "=" || e.code === "Equal")) return (view.turn(1), true);
    if (e.shiftKey && (key === "-" || key === "_" || e.code === "Minus")) return (view.turn(-1), true);
  }
  if (key === "Delete" || key === "Backspace") {
    view.deleteSelected();
    return true;
  }
  if (e.altKey && ARROWS.includes(key)) {
    if (view.selected.size > 0) {
      const step = key === "ArrowLeft" || key === "ArrowUp" ? -1 : 1;
      view.apply(moveItemsBy(view.items, view.selected, step));
    }
    if (view.focusKey !== null) view.grid.scrollToKey(view.focusKey);
    return true;
  }
  const target = !e.altKey ? focusTarget(key, focusAt, view.items.length, view.grid.cols) : null;
  if (target !== null) {
    const next = view.items[target]!.key;
    view.focusKey = next;
    if (e.shiftKey && view.anchor !== null) {
      view.selected = rangeKeys(view.items, view.positionOf(view.anchor), target);
    } else if (!ctrl) {
      view.selected = new Set([next]);
      view.anchor = next;
    }
    view.refresh();
    view.grid.scrollToKey(next);
    return true;
  }
  if (key === " " && focusAt >= 0) {
    view.toggle(view.focusKey!);
    view.refresh();
    return true;
  }
  if (key === "Tab") {
    cycleFocus(view, e.shiftKey);
    return true;
  }
  return true;
}
