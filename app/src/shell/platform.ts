// What the page reads of its platform once, at load.
import { bridge, invoke, listen, type Unlisten } from "../lib/bridge";

const os = bridge()?.os ?? "linux";
const label = bridge()?.label ?? "main";

export function platformOs(): string {
  return os;
}

export function windowLabel(): string {
  return label;
}

// Platform calls of the page's own window and dialogs.

export type ResizeDirection =
  | "North"
  | "South"
  | "West"
  | "East"
  | "NorthWest"
  | "NorthEast"
  | "SouthWest"
  | "SouthEast";

const win = (cmd: string, extra: Record<string, unknown> = {}) =>
  invoke(`plugin:window|${cmd}`, { label, ...extra });

export const minimizeWindow = () => win("minimize");
export const toggleMaximizeWindow = () => win("toggle_maximize");
export const closeWindow = () => win("close");
export const destroyWindow = () => win("destroy");
export const startDragging = () => win("start_dragging");
export const startResizeDragging = (direction: ResizeDirection) => win("start_resize_dragging", { value: direction });
export const isMaximized = () => win("is_maximized") as Promise<boolean>;
export const isFocused = () => win("is_focused") as Promise<boolean>;

export const onWindowResized = (h: () => void): Promise<Unlisten> => listen("window:resized", () => h());
export const onWindowFocusChanged = (h: (focused: boolean) => void): Promise<Unlisten> =>
  listen<boolean>("window:focus_changed", (e) => h(e.payload === true));

export interface FileFilter {
  name: string;
  extensions: string[];
}

// One file chosen in the platform's open dialog, or null when cancelled.
export async function openFileDialog(title: string, filters: FileFilter[]): Promise<string | null> {
  const r = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { title, filters, multiple: false, directory: false },
  });
  return Array.isArray(r) ? (r[0] ?? null) : r;
}

// A message dialog with the page's own two button labels; answers the label
// of the button pressed.
export const messageDialog = (title: string, message: string, okLabel: string, cancelLabel: string) =>
  invoke<string>("plugin:dialog|message", {
    title,
    message,
    kind: "warning",
    buttons: { OkCancelCustom: [okLabel, cancelLabel] },
  });
