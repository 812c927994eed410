// The agents' requests that wait for the user, and the answers given.
import { onAgentCompleted, onAgentDenied, onAgentFailed, onApprovalRequired, respondApproval, type ApprovalRequiredEvent } from "../lib/ipc";
import { EventFed, Snapshot, type Listening } from "../lib/snapshot";

export interface ApprovalCard {
  requestId: string;
  sessionId: string;
  capability: string;
  params: unknown;
}

export interface ApprovalHistoryEntry {
  requestId: string;
  capability: string;
  decision: "approved" | "denied";
  timestamp: number;
}

export const HISTORY_SHOWN = 10;
export const PREVIEW_CHARS = 100;

export const capabilityText = (c: unknown): string => (typeof c === "string" ? c : JSON.stringify(c));

export function cardFrom(e: ApprovalRequiredEvent): ApprovalCard | null {
  if (e.auto_approved === true) return null;
  return { requestId: e.request_id, sessionId: e.session_id, capability: capabilityText(e.capability), params: e.params };
}

export const paramsText = (params: unknown): string => JSON.stringify(params, null, 2) ?? "null";

export const paramsPreview = (params: unknown): string => paramsText(params).slice(0, PREVIEW_CHARS);

// What follows the preview, so the card shows the parameters once: the preview and
// then the rest of the same text.
export const paramsRest = (params: unknown): string => paramsText(params).slice(PREVIEW_CHARS);

// The latest answers, oldest of them first.
export const shownHistory = (h: ApprovalHistoryEntry[]) => h.slice(-HISTORY_SHOWN);

export const answerTime = (ms: number) => new Date(ms).toLocaleTimeString("ko-KR", { hour: "2-digit", minute: "2-digit" });

export class ApprovalQueue extends EventFed {
  readonly pending = new Snapshot<ApprovalCard[]>([]);

  protected listen(l: Listening) {
    l.add(
      onApprovalRequired((e) => {
        const card = cardFrom(e);
        if (card) this.pending.set([...this.pending.get(), card]);
      }),
    );
    const drop = (e: { request_id: string }) => this.remove(e.request_id);
    l.add(onAgentCompleted(drop));
    l.add(onAgentDenied(drop));
    // A request the relay gave up on (its wait ran out) can no longer be answered.
    l.add(onAgentFailed(drop));
  }

  private remove(requestId: string) {
    const left = this.pending.get().filter((c) => c.requestId !== requestId);
    if (left.length !== this.pending.get().length) this.pending.set(left);
  }

  // Answers go out without waiting: the card is gone at once either way.
  approve(requestId: string, decision: "allow_once" | "allow_session") {
    respondApproval(requestId, decision).catch((e) => console.error("승인 응답 실패:", e));
    this.remove(requestId);
  }

  deny(requestId: string) {
    respondApproval(requestId, "deny").catch((e) => console.error("거부 응답 실패:", e));
    this.remove(requestId);
  }
}
