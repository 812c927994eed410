import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { QuorvelBridge } from "../src/lib/bridge";
import { EMPTY_CONTENT_TEXT, Frame } from "../src/shell/Frame";
import { logSavedLayout } from "../src/shell/startup";

const regions = (html: string) => [...html.matchAll(/data-region="([^"]+)"/g)].map((m) => m[1]);

describe("main window frame", () => {
  it("lays out the regions in order, sidebars following their open flags", () => {
    expect(regions(renderToStaticMarkup(<Frame os="linux" />))).toStrictEqual([
      "workbench", "titleBar", "menuBar", "palette", "windowControls", "activityBar",
      "leftSidebar", "leftResizer", "main", "tabs", "content", "rightToggle", "statusBar",
    ]);
    const both = regions(renderToStaticMarkup(<Frame os="linux" leftSidebarOpen={false} rightSidebarOpen />));
    expect(both).not.toContain("leftSidebar");
    expect(both.slice(both.indexOf("rightToggle"))).toStrictEqual(["rightToggle", "rightResizer", "rightSidebar", "statusBar"]);
  });

  it("uses the widths it is given and shows the empty text without content", () => {
    const html = renderToStaticMarkup(<Frame os="linux" leftSidebarWidth={333} rightSidebarOpen rightSidebarWidth={201} />);
    expect(html).toContain("width:333px");
    expect(html).toContain("width:201px");
    expect(html).toContain(EMPTY_CONTENT_TEXT);
    expect(renderToStaticMarkup(<Frame os="linux" content={<p>x</p>} />)).not.toContain(EMPTY_CONTENT_TEXT);
  });

  it("draws the macOS title bar with the product name and no window buttons", () => {
    const html = renderToStaticMarkup(<Frame os="macos" />);
    expect(html).toContain(">Quorvel</span>");
    expect(regions(html)).not.toContain("windowControls");
    expect(regions(html)).not.toContain("menuBar");
    expect(renderToStaticMarkup(<Frame os="linux" />)).toMatch(/<img[^>]*app-icon[^>]*width="16"/);
  });
});

describe("start-up", () => {
  afterEach(() => {
    delete (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__;
    vi.restoreAllMocks();
  });

  const withReply = (reply: () => Promise<unknown>) => {
    (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__ = {
      label: "main",
      os: "linux",
      invoke: (cmd) => (cmd === "load_window_layout" ? reply() : Promise.reject(`Command ${cmd} not found`)),
      listen: () => Promise.resolve(() => {}),
    };
  };

  it("logs the saved tabs of every window, and failures as a warning", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const w = (id: string, tabs: string[]) => ({ id, window_type: "Main", position: { x: 0, y: 0 }, size: { width: 0, height: 0 }, tabs, active_tab_id: null });
    withReply(() => Promise.resolve({ windows: [w("main", ["a", "b"]), w("mini-1", ["c"])], active_window_id: "main", saved_at: "" }));
    await logSavedLayout();
    expect(info).toHaveBeenCalledWith("[레이아웃 복원] 저장된 탭:", ["a", "b", "c"]);

    info.mockClear();
    withReply(() => Promise.resolve(null));
    await logSavedLayout();
    expect(info).not.toHaveBeenCalled();

    withReply(() => Promise.reject("레이아웃 불러오기 실패: x"));
    await logSavedLayout();
    expect(warn).toHaveBeenCalledWith("[레이아웃 복원] 실패:", "레이아웃 불러오기 실패: x");
  });
});
