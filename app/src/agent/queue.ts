// The agents' requests that wait for the user, and the answers given.
import {
  onAgentCompleted,
  onAgentDenied,
  onAgentFailed,
  onApprovalRequired,
  respondApproval,
  type ApprovalRequiredEvent,
  type Unlisten,
} from "../lib/ipc";
import { Store, merged } from "../lib/store";

export interface ApprovalCard {
  requestId: string;
  sessionId: string;
  capability: string;
  params: unknown;
  // The server a relayed call goes to, so that near names from two servers are told apart.
  server?: { id: string; name: string };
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
  const card: ApprovalCard = {
    requestId: e.request_id,
    sessionId: e.session_id,
    capability: capabilityText(e.capability),
    params: e.params,
  };
  if (typeof e.server_id === "string") card.server = { id: e.server_id, name: e.server_name ?? e.server_id };
  return card;
}

export const serverText = (s: { id: string; name: string }) => (s.name === s.id ? s.id : `${s.name} (${s.id})`);

export const paramsText = (params: unknown): string => JSON.stringify(params, null, 2) ?? "null";

export const paramsPreview = (params: unknown): string => paramsText(params).slice(0, PREVIEW_CHARS);

// What follows the preview, so the card shows the parameters once: the preview and
// then the rest of the same text.
export const paramsRest = (params: unknown): string => paramsText(params).slice(PREVIEW_CHARS);

// The latest answers, oldest of them first.
export const shownHistory = (h: ApprovalHistoryEntry[]) => h.slice(-HISTORY_SHOWN);

export const answerTime = (ms: number) => new Date(ms).toLocaleTimeString("ko-KR", { hour: "2-digit", minute: "2-digit" });

export interface ApprovalState {
  pending: ApprovalCard[];
  // The answers given in this page, oldest first.
  history: ApprovalHistoryEntry[];
  bridgeCollapsed: boolean;
  infoCollapsed: boolean;
}

export class ApprovalStore extends Store<ApprovalState> {
  private unlisten: Unlisten[] = [];

  constructor() {
    super({ pending: [], history: [], bridgeCollapsed: false, infoCollapsed: false });
  }

  private patch(p: Partial<ApprovalState>) {
    this.set(merged(this.get(), p));
  }

  start() {
    this.stop();
    const drop = (e: { request_id: string }) => this.remove(e.request_id);
    this.unlisten = [
      onApprovalRequired((e) => {
        const card = cardFrom(e);
        if (card) this.patch({ pending: [...this.get().pending, card] });
      }),
      onAgentCompleted(drop),
      onAgentDenied(drop),
      // A request the relay gave up on (its wait ran out) can no longer be answered.
      onAgentFailed(drop),
    ];
  }

  stop() {
    for (const u of this.unlisten.splice(0)) u();
  }

  private remove(requestId: string) {
    const left = this.get().pending.filter((c) => c.requestId !== requestId);
    if (left.length !== this.get().pending.length) this.patch({ pending: left });
  }

  // The answer is kept in the history when its card was still shown.
  private answered(requestId: string, decision: ApprovalHistoryEntry["decision"]) {
    const { pending, history } = this.get();
    const card = pending.find((c) => c.requestId === requestId);
    if (!card) return;
    this.patch({
      pending: pending.filter((c) => c.requestId !== requestId),
      history: [...history, { requestId, capability: card.capability, decision, timestamp: Date.now() }],
    });
  }

  // Answers go out without waiting: the card is gone at once either way.
  approve = (requestId: string, decision: "allow_once" | "allow_session") => {
    respondApproval(requestId, decision).catch((e) => console.error("승인 응답 실패:", e));
    this.answered(requestId, "approved");
  };

  deny = (requestId: string) => {
    respondApproval(requestId, "deny").catch((e) => console.error("거부 응답 실패:", e));
    this.answered(requestId, "denied");
  };

  toggleBridge = () => this.patch({ bridgeCollapsed: !this.get().bridgeCollapsed });
  toggleInfo = () => this.patch({ infoCollapsed: !this.get().infoCollapsed });
}
