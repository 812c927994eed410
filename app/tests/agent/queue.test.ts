import { describe, expect, it } from "vitest";
import { cardFrom, paramsPreview, serverText, shownHistory, type ApprovalHistoryEntry } from "../../src/agent/queue";
import type { ApprovalRequiredEvent } from "../../src/lib/ipc";

describe("approval cards", () => {
  it.each([
    [{ request_id: "r", session_id: "s", capability: "tool.call:x", params: { a: 1 }, auto_approved: true }, null],
    [
      { request_id: "r", session_id: "s", capability: "tool.call:x", params: { a: 1 }, auto_approved: false },
      { requestId: "r", sessionId: "s", capability: "tool.call:x", params: { a: 1 } },
    ],
    [
      { request_id: "r", session_id: "s", capability: { tool_call: { tool_name: "y" } }, params: null },
      { requestId: "r", sessionId: "s", capability: '{"tool_call":{"tool_name":"y"}}', params: null },
    ],
    // A relayed call names the server it goes to.
    [
      { request_id: "r", session_id: "s", capability: "tool.call:system-exec", params: {}, server_id: "ev", server_name: "Everything" },
      { requestId: "r", sessionId: "s", capability: "tool.call:system-exec", params: {}, server: { id: "ev", name: "Everything" } },
    ],
    [
      { request_id: "r", session_id: "s", capability: "tool.call:x", params: {}, server_id: "ev" },
      { requestId: "r", sessionId: "s", capability: "tool.call:x", params: {}, server: { id: "ev", name: "ev" } },
    ],
  ])("%j gives %j", (event, card) => {
    // The second capability is no string, as the contract promises: the card still shows it.
    expect(cardFrom(event as ApprovalRequiredEvent)).toStrictEqual(card);
  });

  it.each([
    [{ a: 1 }, '{\n  "a": 1\n}'],
    [null, "null"],
    [undefined, "null"],
    [{ t: "y".repeat(200) }, ('{\n  "t": "' + "y".repeat(200)).slice(0, 100)],
  ])("params %j preview %j", (params, text) => {
    expect(paramsPreview(params)).toBe(text);
  });

  it.each([
    [{ id: "system", name: "System" }, "System (system)"],
    [{ id: "ev", name: "ev" }, "ev"],
  ])("server %j shows as %j", (server, text) => {
    expect(serverText(server)).toBe(text);
  });

  it("the history shows the ten latest answers in the order given", () => {
    const h: ApprovalHistoryEntry[] = Array.from({ length: 12 }, (_, i) => ({ requestId: `r${i}`, capability: `c${i}`, decision: "approved", timestamp: i }));
    expect(shownHistory(h).map((e) => e.requestId)).toStrictEqual(h.slice(2).map((e) => e.requestId));
    expect(shownHistory(h.slice(0, 3)).length).toBe(3);
  });
});
