// The "mcp" side panel: the relay and the sessions it serves, the built-in
// services and the external MCP servers.
import { AlertCircle, Check, ChevronDown, ChevronRight, Loader2, Mail, Minus, Pencil, Play, Plus, Square, X } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { failureText } from "../lib/failure";
import { useKeysClaim } from "../lib/keys";
import {
  loadServiceToken,
  oauthConnect,
  oauthDisconnect,
  oauthStatus,
  onOAuthConnected,
  onOAuthDisconnected,
  type McpServerInfo,
  type OAuthStatus,
  type RelayStatus,
  type SessionInfo,
} from "../lib/ipc";
import { Dot, IconButton } from "../ui/primitives";
import {
  builtinServiceGroups,
  commandLine,
  eligibleSessions,
  externalServers,
  groupRunning,
  isRunning,
  scopesLine,
  sessionLabel,
  statusError,
  type BuiltinServiceGroup,
  type ForwardedSession,
} from "./store";
import { ServiceTokenDialog } from "./ServiceTokenDialog";
import { Switch } from "./Switch";
import { TOKEN_SERVICES } from "./tokens";

export interface McpPanelProps {
  servers: McpServerInfo[];
  relayStatus: RelayStatus;
  sessions: SessionInfo[];
  forwardedSessions: ForwardedSession[];
  sessionLabels: Record<string, string>;
  onStart: (id: string) => Promise<void>;
  onStop: (id: string) => Promise<void>;
  onRemove: (id: string) => Promise<void>;
  onAdd: () => void;
  onEdit: (id: string) => void;
  onRelayToggle: () => Promise<void>;
  onSetupRemoteAccess: (sessionId: string) => Promise<void>;
  onTeardownRemoteAccess: (sessionId: string) => Promise<void>;
}

const DISCONNECTED: OAuthStatus = { status: "disconnected" };

export function SectionHeader({ open, onToggle, children }: { open: boolean; onToggle: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-expanded={open}
      onClick={onToggle}
      className="flex w-full cursor-pointer items-center gap-1 px-3 py-1.5 text-left text-[11px] font-semibold tracking-wide text-[var(--text-tertiary)]"
    >
      {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
      <span>{children}</span>
    </button>
  );
}

const card = "rounded-lg px-2.5 py-2";
const cardStyle = { background: "var(--bg-surface-subtle)", border: "1px solid var(--border-soft)" };

export function GoogleConnectRow({ provider, displayName, onConnect }: { provider: "google"; displayName: string; onConnect?: () => void }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const turn = useRef(0);
  const start = async () => {
    const mine = ++turn.current;
    setBusy(true);
    setFailure(null);
    onConnect?.();
    try {
      await oauthConnect(provider);
    } catch (e) {
      // A sign-in that could not finish says why; success arrives as an event.
      if (turn.current === mine) setFailure(failureText(e));
    }
    if (turn.current === mine) setBusy(false);
  };
  if (busy) {
    return (
      <div className="flex h-8 items-center gap-2 rounded-md px-2 text-[12px] text-[var(--text-secondary)]">
        <Loader2 size={13} className="animate-spin text-[var(--brand-accent)]" />
        <span className="flex-1">브라우저에서 인증 중...</span>
        <IconButton
          title="취소"
          onClick={() => {
            turn.current++;
            setBusy(false);
          }}
        >
          <X size={12} />
        </IconButton>
      </div>
    );
  }
  return (
    <div className="flex flex-col">
      <button
        type="button"
        onClick={() => void start()}
        className="flex h-8 w-full cursor-pointer items-center gap-2 rounded-md px-2 text-left text-[13px] transition-colors duration-150 hover:bg-[var(--bg-surface-elevated)] text-[var(--text-primary)]"
      >
        <Mail size={14} className="text-[var(--brand-accent)]" />
        {displayName} 연결
      </button>
      {failure !== null && (
        <span className="px-2 pb-1 text-[11px] break-all text-[var(--status-danger)]" data-oauth-error>
          {failure}
        </span>
      )}
    </div>
  );
}

export function BuiltinServiceRow({
  group,
  googleStatus,
  tokenExists,
  running,
  onTokenConfig,
}: {
  group: BuiltinServiceGroup;
  googleStatus: OAuthStatus;
  tokenExists: boolean;
  running: boolean;
  onTokenConfig: (key: string) => void;
}) {
  const row = "flex min-h-8 items-center gap-2 rounded-md px-2 py-1 text-[13px]";
  const mark = (on: boolean) =>
    on ? <Check size={14} className="text-[var(--status-success)]" /> : <Minus size={14} className="text-[var(--text-tertiary)]" />;
  if (group.oauth === "google") {
    if (googleStatus.status !== "connected") return <GoogleConnectRow provider="google" displayName={group.label} />;
    return (
      <div className={row} data-group={group.key}>
        {mark(true)}
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="text-[var(--text-primary)]">{group.label}</span>
          <span className="truncate text-[11px] text-[var(--text-tertiary)]">
            {scopesLine(group, googleStatus.granted_scopes)}
          </span>
        </div>
        <button
          type="button"
          className="cursor-pointer text-[12px] hover:underline text-[var(--status-danger)]"
          onClick={() => void oauthDisconnect("google").catch(() => {})}
        >
          연결 해제
        </button>
      </div>
    );
  }
  if (group.tokenService) {
    return (
      <div className={row} data-group={group.key}>
        {mark(tokenExists)}
        <span className="flex-1" style={{ color: tokenExists ? "var(--text-primary)" : "var(--text-tertiary)" }}>
          {group.label}
        </span>
        <button
          type="button"
          onClick={() => onTokenConfig(group.key)}
          className="h-6 cursor-pointer rounded-md px-2 text-[11px] font-medium transition-colors duration-150 hover:bg-[var(--bg-surface-elevated)]"
          data-light-text={tokenExists ? "allowed" : "brand"}
          style={{
            color: tokenExists ? "var(--status-success)" : "var(--brand-accent)",
            border: `1px solid color-mix(in srgb, ${tokenExists ? "var(--status-success)" : "var(--brand-accent)"} 40%, transparent)`,
          }}
        >
          {tokenExists ? "연결됨" : "토큰 설정"}
        </button>
      </div>
    );
  }
  return (
    <div className={row} data-group={group.key}>
      {mark(running)}
      <span className="flex-1 text-[var(--text-primary)]">
        {group.label}
      </span>
      {group.autoStart && running && (
        <span
          className="rounded px-1.5 py-px text-[10px] font-semibold text-[var(--status-success)]"
          data-light-text="allowed"
          style={{ background: "color-mix(in srgb, var(--status-success) 14%, transparent)" }}
        >
          자동
        </span>
      )}
    </div>
  );
}

export function McpPanel(p: McpPanelProps) {
  const [builtinOpen, setBuiltinOpen] = useState(true);
  const [externalOpen, setExternalOpen] = useState(true);
  const [listOpen, setListOpen] = useState(false);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [disconnecting, setDisconnecting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tokenDialog, setTokenDialog] = useState<string | null>(null);
  const [google, setGoogle] = useState<OAuthStatus>(DISCONNECTED);
  const [tokens, setTokens] = useState<Record<string, boolean>>({});
  const listRef = useRef<HTMLDivElement>(null);
  useKeysClaim(listOpen, listRef, "menu");

  const readTokens = async () => {
    const map: Record<string, boolean> = {};
    for (const id of TOKEN_SERVICES) {
      try {
        map[id] = (await loadServiceToken(id)).exists === true;
      } catch {
        map[id] = false;
      }
    }
    setTokens(map);
  };

  useEffect(() => {
    const readGoogle = () =>
      oauthStatus("google").then(
        (s) => setGoogle(s),
        () => {},
      );
    void readGoogle();
    void readTokens();
    const unlisten = [
      onOAuthConnected((e) => e.provider === "google" && void readGoogle()),
      onOAuthDisconnected((e) => e.provider === "google" && setGoogle(DISCONNECTED)),
    ];
    return () => unlisten.forEach((u) => u());
  }, []);

  useEffect(() => {
    if (!listOpen) return;
    const close = (e: MouseEvent) => {
      if (!listRef.current?.contains(e.target as Node)) setListOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [listOpen]);

  const eligible = eligibleSessions(p.sessions, p.forwardedSessions);
  const labelOf = (s: { id: string; host: string; username: string }) => sessionLabel(s, p.sessionLabels);
  const setup = async (id: string) => {
    setListOpen(false);
    setConnecting(id);
    setError(null);
    try {
      await p.onSetupRemoteAccess(id);
    } catch (e) {
      setError("포워딩 설정 실패: " + failureText(e));
      console.error("포워딩 설정 실패:", e);
    } finally {
      setConnecting(null);
    }
  };
  const teardown = async (id: string) => {
    setDisconnecting(id);
    try {
      await p.onTeardownRemoteAccess(id);
    } catch (e) {
      setError("포워딩 해제 실패: " + failureText(e));
      console.error("포워딩 해제 실패:", e);
    } finally {
      setDisconnecting(null);
    }
  };

  const runningGroups = builtinServiceGroups.filter((g) => groupRunning(g, p.servers)).length;
  const external = externalServers(p.servers);

  return (
    <div className="flex h-full flex-col overflow-y-auto pb-3" data-panel="mcp">
      <div className="flex h-9 shrink-0 items-center justify-between px-3">
        <span className="text-[11px] font-semibold tracking-wide text-[var(--text-secondary)]">
          MCP
        </span>
        <IconButton title="외부 MCP 서버 추가" onClick={p.onAdd}>
          <Plus size={14} />
        </IconButton>
      </div>

      <section className="px-2" data-section="remote">
        <div className="px-1 pt-1 pb-1.5 text-[11px] font-semibold tracking-wide text-[var(--text-tertiary)]">
          원격 접근
        </div>
        <div className={card + " flex flex-col gap-2"} style={cardStyle}>
          <div className="flex items-center gap-2 text-[13px]" data-relay-row>
            <span className="text-[var(--text-primary)]">릴레이</span>
            <Switch showLabel={false} label="MCP 릴레이 토글" checked={p.relayStatus.running} onChange={() => void p.onRelayToggle()} />
            <span className="flex-1" />
            {p.relayStatus.running && (
              <span className="font-[family-name:var(--font-code)] text-[12px] text-[var(--text-secondary)]" data-relay-port>
                포트: {p.relayStatus.port}
              </span>
            )}
          </div>
          {p.relayStatus.running && (
            <>
              {p.forwardedSessions.length > 0 && (
                <div className="flex flex-col gap-0.5">
                  <span className="text-[11px] text-[var(--text-tertiary)]">
                    포워딩 세션:
                  </span>
                  {p.forwardedSessions.map((f) => (
                    <div key={f.sessionId} className="flex h-7 items-center gap-2 text-[12px]" data-forwarded={f.sessionId}>
                      <Dot colour="var(--status-success)" />
                      <span className="min-w-0 flex-1 truncate text-[var(--text-primary)]">
                        {labelOf({ id: f.sessionId, host: f.host, username: f.username })}
                      </span>
                      <span className="font-[family-name:var(--font-code)] text-[var(--text-tertiary)]">
                        포트 {f.remotePort}
                      </span>
                      <IconButton title="포워딩 해제" disabled={disconnecting === f.sessionId} onClick={() => void teardown(f.sessionId)}>
                        <X size={12} />
                      </IconButton>
                    </div>
                  ))}
                </div>
              )}
              {error && (
                <p className="m-0 text-[12px] break-words text-[var(--status-danger)]" data-remote-error>
                  {error}
                </p>
              )}
              <div className="relative" ref={listRef}>
                <button
                  type="button"
                  disabled={eligible.length === 0 && connecting === null}
                  onClick={() => setListOpen((v) => !v)}
                  className="flex h-7 w-full cursor-pointer items-center justify-center gap-1.5 rounded-md text-[12px] font-medium transition-colors duration-150 hover:bg-[var(--bg-surface-elevated)] disabled:cursor-not-allowed disabled:opacity-45 text-[var(--text-secondary)]"
                  style={{ border: "1px dashed var(--border-strong)" }}
                >
                  {connecting !== null ? (
                    "연결 중..."
                  ) : (
                    <>
                      <Plus size={12} />
                      세션에 포워딩 추가
                      <ChevronDown size={12} />
                    </>
                  )}
                </button>
                {listOpen && (
                  <div
                    className="absolute top-full right-0 left-0 z-20 mt-1 flex flex-col rounded-md p-1 bg-[var(--bg-menu)] border border-[var(--border-menu)]"
                    style={{ boxShadow: "var(--shadow-md)" }}
                    role="menu"
                  >
                    {eligible.map((s) => (
                      <button
                        key={s.id}
                        type="button"
                        role="menuitem"
                        onClick={() => void setup(s.id)}
                        className="h-7 cursor-pointer truncate rounded px-2 text-left text-[12px] hover:bg-[var(--bg-menu-item-hover)] text-[var(--text-primary)]"
                      >
                        {labelOf(s)}
                      </button>
                    ))}
                  </div>
                )}
              </div>
            </>
          )}
        </div>
      </section>

      <section className="mt-3 px-1" data-section="builtin">
        <SectionHeader open={builtinOpen} onToggle={() => setBuiltinOpen((v) => !v)}>
          내장 서비스 ({runningGroups}/{builtinServiceGroups.length})
        </SectionHeader>
        {builtinOpen && (
          <div className="flex flex-col gap-px px-1">
            {builtinServiceGroups.map((g) => (
              <BuiltinServiceRow
                key={g.key}
                group={g}
                googleStatus={google}
                tokenExists={tokens[g.key] === true}
                running={groupRunning(g, p.servers)}
                onTokenConfig={setTokenDialog}
              />
            ))}
          </div>
        )}
      </section>

      <section className="mt-3 px-1" data-section="external">
        <SectionHeader open={externalOpen} onToggle={() => setExternalOpen((v) => !v)}>
          외부 서버 ({external.length})
        </SectionHeader>
        {externalOpen && (
          <div className="flex flex-col gap-1.5 px-1.5">
            {external.length === 0 && (
              <span className="px-1 text-[12px] text-[var(--text-tertiary)]">
                없음 — + 버튼으로 추가
              </span>
            )}
            {external.map((s) => {
              const running = isRunning(s.status);
              const err = statusError(s.status);
              const line = commandLine(s.config);
              return (
                <div key={s.config.id} className={card + " group flex flex-col gap-1"} style={cardStyle} data-server={s.config.id}>
                  <div className="flex items-center gap-2 text-[13px]">
                    <Dot colour={running ? "var(--status-success)" : err !== null ? "var(--status-danger)" : "var(--text-tertiary)"} />
                    <span className="min-w-0 flex-1 truncate font-medium text-[var(--text-primary)]" data-server-name>
                      {s.config.name}
                    </span>
                    {s.tools.length > 0 && (
                      <span
                        className="shrink-0 rounded-full px-1.5 py-px text-[10px] font-semibold text-[var(--brand-accent)]"
                        style={{ background: "color-mix(in srgb, var(--brand-accent) 14%, transparent)" }}
                        data-tool-count
                      >
                        {s.tools.length} 도구
                      </span>
                    )}
                    <div className="flex shrink-0 items-center [&>button]:h-5 [&>button]:w-5">
                      <IconButton title="편집" onClick={() => p.onEdit(s.config.id)}>
                        <Pencil size={12} />
                      </IconButton>
                      {running ? (
                        <IconButton title="중지" onClick={() => void p.onStop(s.config.id).catch(() => {})}>
                          <Square size={12} />
                        </IconButton>
                      ) : (
                        <IconButton title="시작" onClick={() => void p.onStart(s.config.id).catch(() => {})}>
                          <Play size={12} />
                        </IconButton>
                      )}
                      <IconButton
                        title="삭제"
                        className="hover:!text-[var(--status-danger)]"
                        onClick={() => void p.onRemove(s.config.id).catch(() => {})}
                      >
                        <X size={12} className="text-[var(--status-danger)]" />
                      </IconButton>
                    </div>
                  </div>
                  {line !== null && (
                    <code className="truncate pl-4 font-[family-name:var(--font-code)] text-[11px] text-[var(--text-tertiary)]" title={line}>
                      {line}
                    </code>
                  )}
                  {err !== null && (
                    <div className="flex items-start gap-1.5 pl-4 text-[11px] break-all text-[var(--status-danger)]" data-server-error>
                      <AlertCircle size={12} className="mt-px shrink-0" />
                      <span>{err}</span>
                    </div>
                  )}
                </div>
              );
            })}
          </div>
        )}
      </section>
      <ServiceTokenDialog open={tokenDialog !== null} serviceId={tokenDialog} onClose={() => setTokenDialog(null)} onChanged={() => void readTokens()} />
    </div>
  );
}
