import type { SessionInfo } from "../lib/ipc";

// A session as the side panels name it: its tab's custom label, else user@host,
// else (no longer listed) the start of its id.
export function sessionDisplayLabel(sessions: SessionInfo[], sessionId: string, labels: Record<string, string>): string {
  const custom = labels[sessionId];
  if (custom) return custom;
  const s = sessions.find((x) => x.id === sessionId);
  return s ? `${s.username}@${s.host}` : sessionId.slice(0, 8);
}
