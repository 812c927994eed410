import { describe, expect, it, vi } from "vitest";
import { installBridge } from "./support/bridge";
import * as platform from "../src/shell/platform";

const bridge = installBridge(() => vi.restoreAllMocks());

const destroyed = () => bridge().calls.filter((c) => c.cmd === "plugin:window|destroy").length;

describe("close requests", () => {
  const handlers: [string, (e: platform.CloseRequestedEvent) => void | Promise<void>, number][] = [
    ["a handler that lets it close", () => {}, 1],
    ["a handler that keeps the window", (e) => e.preventDefault(), 0],
    ["a handler that decides after an await", async (e) => {
      await new Promise((r) => setTimeout(r, 5));
      e.preventDefault();
    }, 0],
    ["a handler that throws", () => {
      throw new Error("boom");
    }, 1],
  ];
  it.each(handlers)("%s", async (_name, handler, destroys) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await platform.currentWindow.onCloseRequested(handler);
    await bridge().emit(platform.CLOSE_REQUESTED_EVENT, null);
    expect(destroyed()).toBe(destroys);
  });

  it("stops listening after unlisten", async () => {
    const unlisten = await platform.currentWindow.onCloseRequested(() => {});
    unlisten();
    await bridge().emit(platform.CLOSE_REQUESTED_EVENT, null);
    expect(destroyed()).toBe(0);
  });
});

it("passes the resize and focus notifications on", async () => {
  const sizes: platform.PhysicalSize[] = [];
  const focus: boolean[] = [];
  await platform.currentWindow.onResized((s) => sizes.push(s));
  await platform.currentWindow.onFocusChanged((f) => focus.push(f));
  await bridge().emit(platform.RESIZED_EVENT, { width: 1600, height: 1200 });
  await bridge().emit(platform.FOCUS_CHANGED_EVENT, false);
  await bridge().emit(platform.FOCUS_CHANGED_EVENT, true);
  expect(sizes).toEqual([{ width: 1600, height: 1200 }]);
  expect(focus).toEqual([false, true]);
});

// What each wrapper puts on the wire: absent options are left out.
const wire: [string, () => Promise<unknown>, string, string][] = [
  ["message with two buttons", () => platform.message("활성 로컬 터미널 1개가 실행 중입니다.\n앱을 종료하시겠습니까?",
    { title: "종료 확인", kind: "warning", okLabel: "종료", cancelLabel: "취소" }),
    "plugin:dialog|message",
    JSON.stringify({ message: "활성 로컬 터미널 1개가 실행 중입니다.\n앱을 종료하시겠습니까?", title: "종료 확인", kind: "warning", okLabel: "종료", cancelLabel: "취소" })],
  ["message alone", () => platform.message("hi"), "plugin:dialog|message", '{"message":"hi"}'],
  ["open with filters", () => platform.open({ title: "SSH Key 파일 선택", filters: [{ name: "SSH Key Files", extensions: ["pem", "pub", "key", "ppk"] }, { name: "All Files", extensions: ["*"] }] }),
    "plugin:dialog|open",
    '{"title":"SSH Key 파일 선택","filters":[{"name":"SSH Key Files","extensions":["pem","pub","key","ppk"]},{"name":"All Files","extensions":["*"]}]}'],
  ["open without options", () => platform.open(), "plugin:dialog|open", "{}"],
  ["resize drag", () => platform.currentWindow.startResizeDragging("NorthWest"), "plugin:window|start_resize_dragging", '{"value":"NorthWest"}'],
  ["move drag", () => platform.currentWindow.startDragging(), "plugin:window|start_dragging", "{}"],
  ["minimise", () => platform.currentWindow.minimize(), "plugin:window|minimize", "{}"],
  ["maximise", () => platform.currentWindow.toggleMaximize(), "plugin:window|toggle_maximize", "{}"],
  ["close", () => platform.currentWindow.close(), "plugin:window|close", "{}"],
  ["opener", () => platform.openExternal("https://example.org/"), "plugin:shell|open", '{"path":"https://example.org/"}'],
];
it.each(wire)("%s", async (_name, run, cmd, args) => {
  await run();
  expect(bridge().calls.map(({ cmd, wire }) => ({ cmd, wire }))).toEqual([{ cmd, wire: args }]);
});
