// What the keyboard router may reach of the frame: the layers that take keys
// first, the menus, and the actions keys are bound to.

import type { ViewerView } from "../viewer/viewer";
import type { FrameParts } from "./parts";

export interface KeyLayer {
  readonly isOpen: boolean;
  handleKey(e: KeyboardEvent): void;
}

export type KeyViewer = Pick<
  ViewerView,
  | "current"
  | "focus"
  | "rotate"
  | "zoomStep"
  | "setZoom"
  | "setZoomMode"
  | "scrollByKey"
  | "keyScrolls"
  | "scrollByKeys"
  | "scrollKeysEnded"
  | "prevPage"
  | "nextPage"
  | "scrollElement"
>;

export interface KeyHost {
  readonly viewer: KeyViewer;
  readonly dialog: KeyLayer;
  readonly prompt: KeyLayer;
  readonly parts: FrameParts;
  readonly hasDocument: boolean;
  moreMenuOpen(): boolean;
  moreMenuHasFocus(): boolean;
  closeMoreMenu(): void;
  moveInMenu(direction: 1 | -1 | "first" | "last"): void;
  ctxMenuOpen(): boolean;
  closeMenu(): void;
  isFullscreen(): boolean;
  setFullscreen(on: boolean): void;
  cycleTab(step: number): void;
  closeTab(): void;
  chooseFile(): Promise<void>;
  toggleSidebar(): void;
  focusPageField(): void;
}
