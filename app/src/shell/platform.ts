// The page's platform calls: the OS name, the controls and notifications of the
// page's own window, the message and file-open dialogs and the system opener.
// Everything goes through the shell's binding; the shell checks each call
// against the window's capability.
import { bridge, invoke, listen, type Unlisten } from "../lib/bridge";

const os = bridge()?.os ?? "linux";
const label = bridge()?.label ?? "main";

export function platformOs(): string {
  return os;
}

export function windowLabel(): string {
  return label;
}

// The window notifications the shell sends to the page of the window concerned.
export const CLOSE_REQUESTED_EVENT = "window://close-requested";
export const RESIZED_EVENT = "window://resized";
export const FOCUS_CHANGED_EVENT = "window://focus-changed";

// Physical pixels.
export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export type ResizeDirection =
  | "North"
  | "South"
  | "West"
  | "East"
  | "NorthWest"
  | "NorthEast"
  | "SouthWest"
  | "SouthEast";

const win = <T = void>(cmd: string, extra: Record<string, unknown> = {}) =>
  invoke<T>(`plugin:window|${cmd}`, extra);

export const minimizeWindow = () => win("minimize");
export const toggleMaximizeWindow = () => win("toggle_maximize");
// A normal close: the close-request handler, if one is installed, decides.
export const closeWindow = () => win("close");
// Ends the window at once; no close request is raised.
export const destroyWindow = () => win("destroy");
// Both take the pointer press the page is handling now: call them from its
// mousedown handler.
export const startDragging = () => win("start_dragging");
export const startResizeDragging = (direction: ResizeDirection) => win("start_resize_dragging", { value: direction });
export const isMaximized = () => win<boolean>("is_maximized");
export const isMinimized = () => win<boolean>("is_minimized");
export const isFocused = () => win<boolean>("is_focused");
export const outerPosition = () => win<PhysicalPosition>("outer_position");
export const outerSize = () => win<PhysicalSize>("outer_size");
export const innerSize = () => win<PhysicalSize>("inner_size");
export const scaleFactor = () => win<number>("scale_factor");

// The new inner size after each change.
export const onWindowResized = (h: (size: PhysicalSize) => void): Promise<Unlisten> =>
  listen<PhysicalSize>(RESIZED_EVENT, (e) => h(e.payload));
// true when the window gained the focus, false when it lost it.
export const onWindowFocusChanged = (h: (focused: boolean) => void): Promise<Unlisten> =>
  listen<boolean>(FOCUS_CHANGED_EVENT, (e) => h(e.payload === true));

export interface CloseRequestedEvent {
  // Keeps the window open; the page closes it later with destroyWindow.
  preventDefault(): void;
  isPreventDefault(): boolean;
}

// Runs `handler` for each close request (title-bar button, window manager,
// keyboard). Unless it calls preventDefault, the window is destroyed once the
// handler has finished. While a handler is installed the shell holds every
// close back for the page.
export function onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<Unlisten> {
  return listen(CLOSE_REQUESTED_EVENT, async () => {
    let prevented = false;
    const event: CloseRequestedEvent = {
      preventDefault: () => {
        prevented = true;
      },
      isPreventDefault: () => prevented,
    };
    try {
      await handler(event);
    } catch (e) {
      console.error("close handler failed:", e);
    }
    if (!prevented) await destroyWindow();
  });
}

export interface FileFilter {
  name: string;
  // Without the dot; "*" matches every file.
  extensions: string[];
}

// One file chosen in the platform's open dialog, or null when cancelled.
export async function openFileDialog(title: string, filters: FileFilter[]): Promise<string | null> {
  const r = await invoke<string | string[] | null>("plugin:dialog|open", { title, filters, multiple: false });
  return Array.isArray(r) ? (r[0] ?? null) : r;
}

// A modal message box over the page's window with the page's own two button
// labels; answers the label of the button pressed. Dismissing the box
// (Escape, closing it) counts as the cancel button.
export async function messageDialog(title: string, message: string, okLabel: string, cancelLabel: string): Promise<string> {
  const answer = await invoke<string | null>("plugin:dialog|message", {
    title,
    message,
    kind: "warning",
    okLabel,
    cancelLabel,
  });
  return answer ?? cancelLabel;
}

// Hands an http(s) address to the system's opener.
export const openExternal = (url: string) => invoke<void>("plugin:shell|open", { path: url });
