// The page's platform calls: the OS name, the controls and notifications of the
// page's own window, the message and file-open dialogs and the system opener.
// Everything goes through the shell's binding; the shell checks each call
// against the window's capability.
import { bridge, listen, type Unlisten } from "../lib/bridge";
import type { DialogFilter, PhysicalPosition, PhysicalSize, PluginArgs } from "../lib/contract.gen";
import { callPlugin as call } from "../lib/plugin";

// Sizes and positions are in physical pixels.
export type { DialogFilter, PhysicalPosition, PhysicalSize } from "../lib/contract.gen";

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

export type ResizeDirection = PluginArgs["plugin:window|start_resize_dragging"]["value"];

export interface CloseRequestedEvent {
  // Keeps the window open; the page closes it later with `destroy`.
  preventDefault(): void;
  isPreventDefault(): boolean;
}

// The page's own window.
export const currentWindow = {
  label: (): string => label,
  minimize: (): Promise<void> => call("plugin:window|minimize"),
  toggleMaximize: (): Promise<void> => call("plugin:window|toggle_maximize"),
  isMaximized: (): Promise<boolean> => call("plugin:window|is_maximized"),
  isMinimized: (): Promise<boolean> => call("plugin:window|is_minimized"),
  isFocused: (): Promise<boolean> => call("plugin:window|is_focused"),
  // A normal close: the close-requested handler, if any, decides.
  close: (): Promise<void> => call("plugin:window|close"),
  // Ends the window at once; no close request is raised.
  destroy: (): Promise<void> => call("plugin:window|destroy"),
  outerPosition: (): Promise<PhysicalPosition> => call("plugin:window|outer_position"),
  outerSize: (): Promise<PhysicalSize> => call("plugin:window|outer_size"),
  innerSize: (): Promise<PhysicalSize> => call("plugin:window|inner_size"),
  scaleFactor: (): Promise<number> => call("plugin:window|scale_factor"),
  // Both take the pointer press the page is handling now: call them from its
  // mousedown handler.
  startDragging: (): Promise<void> => call("plugin:window|start_dragging"),
  startResizeDragging: (direction: ResizeDirection): Promise<void> =>
    call("plugin:window|start_resize_dragging", { value: direction }),

  // Runs `handler` for each close request (title-bar button, window manager,
  // keyboard). Unless it calls preventDefault, the window is destroyed once the
  // handler has finished. While a handler is installed the shell holds every
  // close back for the page.
  onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Unlisten {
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
      if (!prevented) await call("plugin:window|destroy");
    });
  },
  // The new inner size after each change.
  onResized(handler: (size: PhysicalSize) => void): Unlisten {
    return listen<PhysicalSize>(RESIZED_EVENT, (e) => handler(e.payload));
  },
  // true when the window gained the focus, false when it lost it.
  onFocusChanged(handler: (focused: boolean) => void): Unlisten {
    return listen<boolean>(FOCUS_CHANGED_EVENT, (e) => handler(e.payload === true));
  },
};

export type MessageKind = NonNullable<PluginArgs["plugin:dialog|message"]["kind"]>;

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  // Button labels; without cancelLabel the dialog has one button.
  okLabel?: string;
  cancelLabel?: string;
}

// A modal message box over the page's window. Resolves with the label of the
// button pressed, or null when the box was dismissed otherwise (Escape, closed).
export function message(text: string, options: MessageOptions = {}): Promise<string | null> {
  return call("plugin:dialog|message", {
    message: text,
    title: options.title,
    kind: options.kind,
    okLabel: options.okLabel,
    cancelLabel: options.cancelLabel,
  });
}

export interface OpenDialogOptions {
  title?: string;
  // Extensions without the dot; "*" matches every file.
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
}

// The platform's file-open dialog. Resolves with the chosen path (a list with
// `multiple`), or null when nothing was chosen.
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenDialogOptions): Promise<string | null>;
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return call("plugin:dialog|open", {
    title: options.title,
    filters: options.filters,
    multiple: options.multiple,
    directory: options.directory,
    defaultPath: options.defaultPath,
  });
}

// Hands an http(s) address to the system's opener.
export function openExternal(url: string): Promise<void> {
  return call("plugin:shell|open", { path: url });
}
