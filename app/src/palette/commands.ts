// The workbench's commands as the palette, the in-page menus, the keyboard
// and the native menu reach them.

export interface WorkbenchActions {
  togglePalette(): void;
  openProfiles(): void;
  openLocalProfiles(): void;
  toggleLeftSidebar(): void;
  toggleRightSidebar(): void;
  openConnect(): void;
  closeTab(): void;
  switchTab(direction: "next" | "prev"): void;
  openScreenshot(): void;
  openPortForward(): void;
  // Does nothing without an active session.
  openDownload(): void;
  openSettings(section?: string): void;
  toggleSplit(): void;
  switchSplitFocus?: (pane: "left" | "right") => void;
  toggleTheme(): void;
  openAbout(): void;
  // Through the window's close request.
  closeWindow(): void;
}

export interface PaletteEntry {
  id: string;
  label: string;
  shortcut?: string;
  run: (a: WorkbenchActions) => void;
}

export const PALETTE_ENTRIES: readonly PaletteEntry[] = [
  { id: "new-connection", label: "새 연결", shortcut: "Ctrl+Shift+N", run: (a) => a.openConnect() },
  { id: "toggle-left-sidebar", label: "좌측 사이드바 토글", shortcut: "Ctrl+B", run: (a) => a.toggleLeftSidebar() },
  { id: "toggle-right-sidebar", label: "우측 사이드바 토글", shortcut: "Ctrl+Alt+B", run: (a) => a.toggleRightSidebar() },
  { id: "open-settings", label: "설정 열기", shortcut: "Ctrl+,", run: (a) => a.openSettings() },
  { id: "profile-manager", label: "SSH 프로필 관리", shortcut: "Ctrl+Shift+E", run: (a) => a.openProfiles() },
  { id: "local-profile-manager", label: "로컬 프로필 관리", run: (a) => a.openLocalProfiles() },
  { id: "screenshot", label: "스크린샷", shortcut: "Ctrl+Shift+S", run: (a) => a.openScreenshot() },
  { id: "port-forward", label: "포트 포워딩", shortcut: "Ctrl+Shift+F", run: (a) => a.openPortForward() },
  { id: "download", label: "파일 다운로드", shortcut: "Ctrl+Shift+D", run: (a) => a.openDownload() },
  { id: "close-tab", label: "탭 닫기", shortcut: "Ctrl+W", run: (a) => a.closeTab() },
  { id: "split-terminal", label: "터미널 분할", shortcut: "Ctrl+\\", run: (a) => a.toggleSplit() },
];

// The characters of `search` occur in `label` in order, ignoring case.
export function subsequenceMatch(label: string, search: string): boolean {
  const l = label.toLowerCase();
  let i = 0;
  for (const c of search.toLowerCase()) {
    i = l.indexOf(c, i);
    if (i < 0) return false;
    i += c.length;
  }
  return true;
}

// Command mode (a leading ">"): the matching entries; null outside it.
export function paletteMatches(query: string): PaletteEntry[] | null {
  if (!query.startsWith(">")) return null;
  const search = query.slice(1).trim();
  return PALETTE_ENTRIES.filter((e) => subsequenceMatch(e.label, search));
}

export interface MenuItem {
  label: string;
  shortcut?: string;
  run: (a: WorkbenchActions) => void;
}

export type MenuEntry = MenuItem | "separator";

export interface Menu {
  id: "file" | "view" | "terminal" | "help";
  title: string;
  items: MenuEntry[];
}

export const themeItemLabel = (theme: string) => "테마: " + (theme === "dark" ? "라이트로 전환" : "다크로 전환");

export function menus(theme: string): Menu[] {
  return [
    {
      id: "file",
      title: "File",
      items: [
        { label: "새 연결", shortcut: "Ctrl+Shift+N", run: (a) => a.openConnect() },
        { label: "프로필 관리", shortcut: "Ctrl+Shift+E", run: (a) => a.openProfiles() },
        "separator",
        { label: "설정", shortcut: "Ctrl+,", run: (a) => a.openSettings() },
        "separator",
        { label: "종료", shortcut: "Alt+F4", run: (a) => a.closeWindow() },
      ],
    },
    {
      id: "view",
      title: "View",
      items: [
        { label: "좌측 사이드바", shortcut: "Ctrl+B", run: (a) => a.toggleLeftSidebar() },
        { label: "우측 사이드바", shortcut: "Ctrl+Alt+B", run: (a) => a.toggleRightSidebar() },
        "separator",
        { label: "명령 팔레트", shortcut: "Ctrl+Shift+P", run: (a) => a.togglePalette() },
        { label: "터미널 분할", shortcut: "Ctrl+\\", run: (a) => a.toggleSplit() },
        "separator",
        { label: themeItemLabel(theme), run: (a) => a.toggleTheme() },
      ],
    },
    {
      id: "terminal",
      title: "Terminal",
      items: [
        { label: "새 연결", shortcut: "Ctrl+Shift+N", run: (a) => a.openConnect() },
        { label: "탭 닫기", shortcut: "Ctrl+W", run: (a) => a.closeTab() },
        "separator",
        { label: "스크린샷", shortcut: "Ctrl+Shift+S", run: (a) => a.openScreenshot() },
        { label: "포트 포워딩", shortcut: "Ctrl+Shift+F", run: (a) => a.openPortForward() },
        { label: "파일 다운로드", shortcut: "Ctrl+Shift+D", run: (a) => a.openDownload() },
      ],
    },
    {
      id: "help",
      title: "Help",
      items: [
        { label: "단축키 보기", run: (a) => a.openSettings("shortcuts") },
        "separator",
        { label: "정보", run: (a) => a.openAbout() },
      ],
    },
  ];
}

export const menuItems = (m: Menu) => m.items.filter((i): i is MenuItem => i !== "separator");

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export interface KeyContext {
  split: boolean;
  // The focus is inside a terminal view.
  inTerminal: boolean;
}

// What a key press does: an action to run (the key is then consumed), "stop"
// (it goes no further into the page but keeps its default action) or null.
export function shortcutFor(e: KeyLike, ctx: KeyContext): ((a: WorkbenchActions) => void) | "stop" | null {
  const { key, ctrlKey: ctrl, shiftKey: shift, altKey: alt } = e;
  if (ctrl && shift && key === "P") return (a) => a.togglePalette();
  if (ctrl && shift && key === "E") return (a) => a.openProfiles();
  if (ctrl && !shift && !alt && key === "b") return (a) => a.toggleLeftSidebar();
  if (ctrl && alt && key === "b") return (a) => a.toggleRightSidebar();
  if (ctrl && shift && key === "N") return (a) => a.openConnect();
  // Inside a terminal Ctrl+W is the shell's word erase; the tab closes elsewhere.
  if (ctrl && !shift && key === "w" && !ctx.inTerminal) return (a) => a.closeTab();
  if (ctrl && key === "Tab") return (a) => a.switchTab(shift ? "prev" : "next");
  if (ctrl && shift && key === "S") return (a) => a.openScreenshot();
  if (ctrl && shift && key === "F") return (a) => a.openPortForward();
  if (ctrl && shift && key === "D") return (a) => a.openDownload();
  if (ctrl && !shift && key === ",") return (a) => a.openSettings();
  if (alt && !ctrl && !shift && ctx.split && (key === "ArrowLeft" || key === "ArrowRight")) {
    return (a) => a.switchSplitFocus?.(key === "ArrowLeft" ? "left" : "right");
  }
  if (ctrl && !shift && key === "\\") return (a) => a.toggleSplit();
  if (ctrl && !shift && !alt && !ctx.inTerminal) return "stop";
  return null;
}

// The native menu's item ids (macOS).
export function nativeMenuAction(id: string): ((a: WorkbenchActions) => void) | null {
  const table: Record<string, (a: WorkbenchActions) => void> = {
    new_connection: (a) => a.openConnect(),
    manage_profiles: (a) => a.openProfiles(),
    open_settings: (a) => a.openSettings(),
    toggle_left_sidebar: (a) => a.toggleLeftSidebar(),
    toggle_right_sidebar: (a) => a.toggleRightSidebar(),
    command_palette: (a) => a.togglePalette(),
    screenshot: (a) => a.openScreenshot(),
    port_forward: (a) => a.openPortForward(),
    file_download: (a) => a.openDownload(),
    show_shortcuts: (a) => a.openSettings("shortcuts"),
    show_about: (a) => a.openAbout(),
  };
  return Object.hasOwn(table, id) ? table[id] : null;
}
