// The "ports" side panel: active forwards by session and the ports detected
// in the active terminal.
import { ChevronDown, ExternalLink, Play, Plus, Save, X } from "lucide-react";
import type { SessionInfo } from "../lib/ipc";
import { Dot, IconButton } from "../ui/primitives";
import { sessionDisplayLabel } from "./labels";
import { activeForwards, groupBySession, type DetectedPort, type ForwardEntry } from "./stores";

export interface PortForwardPanelProps {
  forwards: ForwardEntry[];
  detectedPorts: DetectedPort[];
  sessions: SessionInfo[];
  activeSessionId: string | null;
  sessionLabels: Record<string, string>;
  onCloseForward: (id: string) => void;
  onOpenBrowser: (url: string) => void;
  onForwardPort: (port: number, sessionId: string) => void;
  onNewForward: () => void;
  onSaveToProfile: (sessionId: string, entries: ForwardEntry[]) => void;
}

const caption = "flex items-center gap-1 px-3 pt-2 pb-1 text-[11px] font-semibold tracking-wide";

export function PortForwardPanel(p: PortForwardPanelProps) {
  const count = activeForwards(p.forwards).length;
  const groups = groupBySession(p.forwards);
  return (
    <div className="flex h-full flex-col overflow-y-auto pb-3" data-panel="ports">
      <div className="flex h-9 shrink-0 items-center justify-between px-3">
        <span className="text-[11px] font-semibold tracking-wide text-[var(--text-secondary)]">
          포트 포워딩
        </span>
        <IconButton title="포트 포워드" disabled={p.sessions.length === 0} className="disabled:cursor-not-allowed disabled:opacity-40" onClick={p.onNewForward}>
          <Plus size={14} />
        </IconButton>
      </div>
      <div className={caption} style={{ color: "var(--text-tertiary)" }}>
        <ChevronDown size={12} />
        활성 포워드 ({count})
      </div>
      {count === 0 ? (
        <span className="px-4 py-1 text-[12px] text-[var(--text-tertiary)]">
          활성 포워드 없음
        </span>
      ) : (
        <div className="flex flex-col gap-1.5 px-2">
          {groups.map((g) => (
            <div
              key={g.sessionId}
              className="rounded-lg px-1.5 py-1 bg-[var(--bg-surface-subtle)] border border-[var(--border-soft)]"
              data-forward-group={g.sessionId}
            >
              <div className="flex h-7 items-center gap-2 px-1">
                <span
                  className="min-w-0 flex-1 truncate text-[12px] font-medium"
                  style={{ color: g.sessionId === p.activeSessionId ? "var(--brand-accent)" : "var(--text-tertiary)" }}
                  data-group-label
                >
                  {sessionDisplayLabel(p.sessions, g.sessionId, p.sessionLabels)}
                </span>
                <IconButton title="프로필에 포워딩 규칙 저장" onClick={() => p.onSaveToProfile(g.sessionId, g.entries)}>
                  <Save size={12} />
                </IconButton>
              </div>
              {g.entries.map((f) => (
                <div key={f.id} className="flex h-7 items-center gap-2 pr-1 pl-3 text-[12px]" data-forward={f.id}>
                  <Dot colour="var(--status-success)" />
                  <span className="min-w-0 flex-1 truncate font-[family-name:var(--font-code)] text-[var(--text-primary)]" data-forward-ports>
                    :{f.localPort} → :{f.remotePort}
                  </span>
                  <IconButton title="브라우저 열기" onClick={() => p.onOpenBrowser(f.suggestedUrl)}>
                    <ExternalLink size={12} />
                  </IconButton>
                  <IconButton title="닫기" onClick={() => p.onCloseForward(f.id)}>
                    <X size={12} />
                  </IconButton>
                </div>
              ))}
            </div>
          ))}
        </div>
      )}
      {p.detectedPorts.length > 0 && (
        <>
          <div className={caption + " mt-2"} style={{ color: "var(--text-tertiary)" }}>
            <ChevronDown size={12} />
            감지된 포트
          </div>
          <div className="flex flex-col gap-px px-2">
            {p.detectedPorts.map((d) => (
              <div key={d.sessionId + ":" + d.port} className="flex h-8 items-center gap-2 rounded-md px-2 text-[12px] hover:bg-[var(--bg-surface-elevated)]" data-detected={d.port}>
                <span className="font-[family-name:var(--font-code)] text-[var(--text-primary)]">
                  {d.port}
                </span>
                <span className="min-w-0 flex-1 truncate text-[var(--text-secondary)]">
                  ({d.label || d.scheme})
                </span>
                <button
                  type="button"
                  title="포워딩"
                  aria-label={`${d.port} 포워딩`}
                  onClick={() => p.onForwardPort(d.port, d.sessionId)}
                  className="inline-flex h-6 w-6 cursor-pointer items-center justify-center rounded-md transition-[filter] duration-150 hover:brightness-110 bg-[var(--brand-accent)] text-[var(--action-accent-fg)]"
                >
                  <Play size={11} />
                </button>
              </div>
            ))}
          </div>
        </>
      )}
    </div>
  );
}
