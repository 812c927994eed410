// The right sidebar: the agents' requests with their answers, and the
// session of the active terminal tab.
import { Check, ChevronDown, ChevronRight, Wrench, X, Zap } from "lucide-react";
import { useState, type ReactNode } from "react";
import type { RoutedTool, SessionInfo } from "../lib/ipc";
import {
  answerTime,
  paramsPreview,
  paramsRest,
  serverText,
  shownHistory,
  type ApprovalCard,
  type ApprovalHistoryEntry,
} from "./queue";

function PanelHeader({ title, collapsed, onToggle, children }: { title: string; collapsed: boolean; onToggle: () => void; children?: ReactNode }) {
  return (
    <button
      type="button"
      aria-expanded={!collapsed}
      onClick={onToggle}
      className="flex h-9 w-full shrink-0 cursor-pointer items-center gap-1.5 px-3 text-left text-[11px] font-semibold tracking-wide text-[var(--text-secondary)]"
    >
      {collapsed ? <ChevronRight size={12} /> : <ChevronDown size={12} />}
      <span className="flex-1">{title}</span>
      {children}
    </button>
  );
}

export interface AgentBridgePanelProps {
  pendingRequests: ApprovalCard[];
  history: ApprovalHistoryEntry[];
  onApprove: (requestId: string, decision: "allow_once" | "allow_session") => void;
  onDeny: (requestId: string) => void;
  collapsed: boolean;
  onToggleCollapse: () => void;
  tools: RoutedTool[];
  sessionLabel: (sessionId: string) => string;
}

const answerButton = "h-7 flex-1 cursor-pointer rounded-md text-[12px] font-medium transition-[filter] duration-150 hover:brightness-110";

export function AgentBridgePanel(p: AgentBridgePanelProps) {
  const [toolsOpen, setToolsOpen] = useState(false);
  return (
    <section className="flex flex-col" data-panel="agent-bridge">
      <PanelHeader title="에이전트 브릿지" collapsed={p.collapsed} onToggle={p.onToggleCollapse}>
        {p.pendingRequests.length > 0 && (
          <span
            className="rounded-full px-1.5 text-[10px] leading-4 font-bold bg-[var(--agent-request-border)] text-[var(--text-primary)]"
            data-pending-count
          >
            {p.pendingRequests.length}
          </span>
        )}
      </PanelHeader>
      {!p.collapsed && (
        <div className="flex flex-col gap-2 px-2 pb-3">
          {p.pendingRequests.map((c) => (
            <div
              key={c.requestId}
              className="flex flex-col gap-1.5 rounded-lg p-2.5 bg-[var(--agent-request-bg)] border border-[var(--agent-request-border)]"
              data-approval={c.requestId}
            >
              <div
                className="flex items-center gap-1.5 text-[12px] font-semibold text-[var(--agent-request-text)]"
                data-light-text="primary"
              >
                <Zap size={13} className="shrink-0" />
                <span className="min-w-0 break-all" data-capability>
                  {c.capability}
                </span>
              </div>
              {c.server && (
                <div className="text-[11px] break-all text-[var(--text-secondary)]" data-approval-server>
                  서버: {serverText(c.server)}
                </div>
              )}
              {/* The parameters once: the first 100 characters, then the rest of the same
                  text, scrolling when long. */}
              <pre
                className="m-0 max-h-40 overflow-auto rounded-md p-1.5 font-[family-name:var(--font-code)] text-[11px] whitespace-pre-wrap break-all bg-[var(--bg-surface-subtle)] text-[var(--text-primary)] border border-[var(--border-soft)]"
                data-params
              >
                <span data-params-preview>{paramsPreview(c.params)}</span>
                <span data-params-rest>{paramsRest(c.params)}</span>
              </pre>
              <div className="text-[11px] text-[var(--text-tertiary)]" data-requesting-session>
                세션: {p.sessionLabel(c.sessionId)}
              </div>
              <div className="flex gap-1.5">
                <button
                  type="button"
                  className={answerButton}
                  style={{ background: "var(--brand-accent)", color: "var(--action-accent-fg)" }}
                  data-light-text="primary"
                  onClick={() => p.onApprove(c.requestId, "allow_once")}
                >
                  허용
                </button>
                <button
                  type="button"
                  className={answerButton}
                  style={{ border: "1px solid var(--brand-accent)", color: "var(--brand-accent)" }}
                  data-light-text="allowed"
                  onClick={() => p.onApprove(c.requestId, "allow_session")}
                >
                  세션 허용
                </button>
                <button
                  type="button"
                  className={answerButton}
                  style={{ border: "1px solid var(--status-danger)", color: "var(--status-danger)" }}
                  data-light-text="denied"
                  onClick={() => p.onDeny(c.requestId)}
                >
                  거부
                </button>
              </div>
            </div>
          ))}
          {p.history.length > 0 && (
            <ul className="m-0 flex list-none flex-col gap-0.5 p-0" data-history>
              {shownHistory(p.history).map((h) => (
                <li key={h.requestId + h.timestamp} className="flex h-6 items-center gap-1.5 px-1 text-[12px]" data-decision={h.decision}>
                  {h.decision === "approved" ? (
                    <Check size={12} className="shrink-0 text-[var(--agent-allowed-text)]" />
                  ) : (
                    <X size={12} className="shrink-0 text-[var(--agent-denied-text)]" />
                  )}
                  <span className="min-w-0 flex-1 truncate text-[var(--text-secondary)]" data-history-capability>
                    {h.capability}
                  </span>
                  <span className="shrink-0 tabular-nums text-[var(--text-tertiary)]">
                    {answerTime(h.timestamp)}
                  </span>
                </li>
              ))}
            </ul>
          )}
          {p.tools.length > 0 && (
            <div className="flex flex-col gap-1.5">
              <button
                type="button"
                aria-expanded={toolsOpen}
                onClick={() => setToolsOpen((v) => !v)}
                className="flex h-7 cursor-pointer items-center gap-1.5 rounded-md px-1 text-[12px] hover:bg-[var(--bg-surface-elevated)] text-[var(--text-secondary)]"
              >
                {toolsOpen ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
                <Wrench size={12} />
                활성 도구 ({p.tools.length})
              </button>
              {toolsOpen && (
                <div className="flex flex-wrap gap-1 px-1" data-tools>
                  {p.tools.map((t) => (
                    <span
                      key={t.serverId + "/" + t.tool.name}
                      title={t.tool.description ? t.tool.description : t.tool.name}
                      className="rounded px-1.5 py-0.5 font-[family-name:var(--font-code)] text-[10px] bg-[var(--bg-surface-subtle)] border border-[var(--border-soft)] text-[var(--text-primary)]"
                    >
                      {t.tool.name} <span className="text-[var(--text-tertiary)]">({t.serverName})</span>
                    </span>
                  ))}
                </div>
              )}
            </div>
          )}
        </div>
      )}
    </section>
  );
}

export interface SessionInfoPanelProps {
  session: SessionInfo | undefined;
  forwardCount: number;
  mcpForwardCount: number;
  mcpRelayActive: boolean;
  terminalSize: { cols: number; rows: number } | null;
  collapsed: boolean;
  onToggleCollapse: () => void;
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex min-h-6 items-center justify-between gap-2 text-[12px]" data-info={label}>
      <span className="text-[var(--text-tertiary)]">{label}</span>
      <span className="flex min-w-0 items-center gap-1.5 truncate text-right text-[var(--text-primary)]" data-value>
        {children}
      </span>
    </div>
  );
}

function Group({ caption, children, first }: { caption: string; children: ReactNode; first?: boolean }) {
  return (
    <div className={"flex flex-col py-2" + (first ? "" : " border-t")} style={{ borderColor: "var(--border-soft)" }}>
      <span className="pb-1 text-[10px] font-semibold tracking-wide text-[var(--text-tertiary)]">
        {caption}
      </span>
      {children}
    </div>
  );
}

const Circle = ({ filled }: { filled: boolean }) => (
  <span className="h-2 w-2 shrink-0 rounded-full" style={filled ? { background: "var(--status-success)" } : { border: "1.5px solid var(--text-tertiary)" }} />
);

export function SessionInfoPanel(p: SessionInfoPanelProps) {
  const s = p.session;
  return (
    <section className="flex min-h-0 flex-1 flex-col" data-panel="session-info">
      <PanelHeader title="세션 정보" collapsed={p.collapsed} onToggle={p.onToggleCollapse} />
      {!p.collapsed && (
        <div className="min-h-0 flex-1 overflow-y-auto px-3 pb-3">
          {!s ? (
            <p className="m-0 py-6 text-center text-[12px] text-[var(--text-tertiary)]">
              세션을 선택하세요
            </p>
          ) : (
            <>
              <Group caption="연결" first>
                <Row label="호스트">
                  {s.host}:{s.port}
                </Row>
                <Row label="사용자">{s.username}</Row>
                <Row label="상태">
                  <Circle filled={s.status === "Running"} />
                  {s.status === "Running" ? "연결됨" : typeof s.status === "string" ? s.status : "오류"}
                </Row>
              </Group>
              <Group caption="리소스">
                <Row label="포트 포워드">{p.forwardCount}개 활성</Row>
                <Row label="MCP 포워드">{p.mcpForwardCount}개 활성</Row>
                <Row label="MCP 릴레이">
                  <Circle filled={p.mcpRelayActive} />
                  {p.mcpRelayActive ? "활성" : "비활성"}
                </Row>
              </Group>
              {p.terminalSize && (
                <Group caption="터미널">
                  <Row label="크기">
                    {p.terminalSize.cols}×{p.terminalSize.rows}
                  </Row>
                  <Row label="인코딩">UTF-8</Row>
                </Group>
              )}
            </>
          )}
        </div>
      )}
    </section>
  );
}
