// The outer frame of the main window: title bar, activity bar, left sidebar,
// main column (tab strip and contents), right sidebar toggle and sidebar,
// status bar. The workbench fills the regions; the frame only lays them out.
import type { HTMLAttributes, MouseEvent, ReactNode } from "react";
import appIcon from "../assets/app-icon.png";
import { platformOs } from "./platform";

export const TITLE_BAR_HEIGHT = 35;
export const ACTIVITY_BAR_WIDTH = 48;
export const STATUS_BAR_HEIGHT = 24;
export const RIGHT_TOGGLE_WIDTH = 16;
export const RESIZER_WIDTH = 4;
// The narrowest the tab contents get: in a narrow window the side panels give way
// first (their stored widths stay as they are).
export const MIN_WORK_WIDTH = 400;
export const EMPTY_CONTENT_TEXT = "세션을 선택하거나 새로 만드세요";

export interface FrameProps {
  leftSidebarOpen?: boolean;
  leftSidebarWidth?: number;
  rightSidebarOpen?: boolean;
  rightSidebarWidth?: number;
  menuBar?: ReactNode;
  palette?: ReactNode;
  windowControls?: ReactNode;
  activityBar?: ReactNode;
  leftSidebar?: ReactNode;
  tabs?: ReactNode;
  content?: ReactNode;
  rightToggle?: ReactNode;
  rightSidebar?: ReactNode;
  statusBar?: ReactNode;
  os?: string;
  // The window has the focus: full-strength title text and icon.
  focused?: boolean;
  // A press on the title bar's middle area, around the palette.
  onTitleBarMouseDown?: (e: MouseEvent<HTMLDivElement>) => void;
  leftResizerProps?: HTMLAttributes<HTMLDivElement>;
  rightResizerProps?: HTMLAttributes<HTMLDivElement>;
  statusBarConnected?: boolean;
  // Above everything: edge resize zones, notices, dialogs.
  overlay?: ReactNode;
}

export function Frame({
  leftSidebarOpen = true,
  leftSidebarWidth = 220,
  rightSidebarOpen = false,
  rightSidebarWidth = 260,
  menuBar,
  palette,
  windowControls,
  activityBar,
  leftSidebar,
  tabs,
  content,
  rightToggle,
  rightSidebar,
  statusBar,
  os = platformOs(),
  focused = true,
  onTitleBarMouseDown,
  leftResizerProps,
  rightResizerProps,
  statusBarConnected = false,
  overlay,
}: FrameProps) {
  const mac = os === "macos";
  return (
    <div data-region="workbench" className="flex h-full w-full flex-col overflow-hidden">
      <header
        data-region="titleBar"
        className="flex shrink-0 items-center select-none bg-[var(--bg-titlebar)]"
        style={{
          height: TITLE_BAR_HEIGHT,
          color: focused ? "var(--text-titlebar)" : "var(--text-titlebar-inactive)",
        }}
      >
        {mac ? (
          <>
            <div className="shrink-0 w-[78px]" />
            <span className="shrink-0 text-[12px] font-medium" style={{ opacity: focused ? 0.7 : 0.4 }}>
              Quorvel
            </span>
          </>
        ) : (
          <>
            <img
              src={appIcon}
              alt=""
              width={16}
              height={16}
              className="mx-2.5 shrink-0"
              style={{ opacity: focused ? 1 : 0.5 }}
              draggable={false}
            />
            <div data-region="menuBar" className="flex shrink-0 items-center">
              {menuBar}
            </div>
          </>
        )}
        <div
          data-region="palette"
          className="flex h-full min-w-0 flex-1 items-center justify-center"
          onMouseDown={onTitleBarMouseDown}
        >
          {palette}
        </div>
        {!mac && (
          <div data-region="windowControls" className="flex h-full shrink-0">
            {windowControls}
          </div>
        )}
      </header>

      <div className="flex min-h-0 flex-1">
        <nav
          data-region="activityBar"
          className="flex shrink-0 flex-col items-center bg-[var(--bg-activitybar)] border-r border-r-[var(--border-default)]"
          style={{
            width: ACTIVITY_BAR_WIDTH,
          }}
        >
          {activityBar}
        </nav>

        {leftSidebarOpen && (
          <>
            <aside
              data-region="leftSidebar"
              className="min-w-0 shrink overflow-x-hidden overflow-y-auto bg-[var(--bg-sidebar)]"
              style={{ width: leftSidebarWidth }}
            >
              {leftSidebar}
            </aside>
            <div
              data-region="leftResizer"
              className="shrink-0 cursor-col-resize transition-colors duration-150 hover:bg-[var(--brand-accent)]!"
              style={{ width: RESIZER_WIDTH, background: "var(--border-default)" }}
              {...leftResizerProps}
            />
          </>
        )}

        <main data-region="main" className="flex flex-1 flex-col overflow-hidden" style={{ minWidth: MIN_WORK_WIDTH }}>
          <div
            data-region="tabs"
            className="shrink-0 bg-[var(--bg-surface)] border-b border-b-[var(--border-default)]"
          >
            {tabs}
          </div>
          <section data-region="content" className="relative min-h-0 flex-1 bg-[var(--bg-terminal)]">
            {content ?? (
              <div
                className="flex h-full items-center justify-center text-[var(--text-tertiary)]"
              >
                {EMPTY_CONTENT_TEXT}
              </div>
            )}
          </section>
        </main>

        <div data-region="rightToggle" className="shrink-0" style={{ width: RIGHT_TOGGLE_WIDTH }}>
          {rightToggle}
        </div>

        {rightSidebarOpen && (
          <>
            <div
              data-region="rightResizer"
              className="shrink-0 cursor-col-resize transition-colors duration-150 hover:bg-[var(--brand-accent)]!"
              style={{ width: RESIZER_WIDTH, background: "var(--border-default)" }}
              {...rightResizerProps}
            />
            <aside
              data-region="rightSidebar"
              className="min-w-0 shrink overflow-x-hidden overflow-y-auto bg-[var(--bg-sidebar)]"
              style={{ width: rightSidebarWidth }}
            >
              {rightSidebar}
            </aside>
          </>
        )}
      </div>

      <footer
        data-region="statusBar"
        className="flex shrink-0 items-center text-[12px]"
        style={{
          height: STATUS_BAR_HEIGHT,
          color: "#FFFFFF",
          background: statusBarConnected ? "var(--bg-statusbar)" : "var(--bg-statusbar-disconnected)",
        }}
        // White on the disconnected grey reads 7.5:1 in the dark theme but 2.3:1 in the
        // light one, where that state takes the primary text colour (6.9:1).
        data-light-text={statusBarConnected ? undefined : "primary"}
      >
        {statusBar}
      </footer>
      {overlay}
    </div>
  );
}
