// The "sessions" panel: saved profiles to start from and the running sessions.
import { ChevronDown, ChevronRight, Monitor, Play, Plus, Server, SquareTerminal } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { listLocalProfiles, listProfiles, type LocalProfile, type SessionInfo, type SessionProfile } from "../lib/ipc";
import { IconButton } from "../ui/primitives";

export function dotColour(status: SessionInfo["status"]): string {
  if (typeof status !== "string") return "var(--status-danger)";
  if (status === "Running") return "var(--status-success)";
  if (status === "Connecting") return "var(--status-info)";
  if (status.startsWith("Exited")) return "var(--status-warning)";
  return "var(--text-tertiary)";
}

export interface SessionListProps {
  sessions: SessionInfo[];
  activeSessionId: string | null;
  onSelect: (id: string) => void;
  onNewSession: () => void;
  onNewLocalSession: () => void;
  onConnectProfile: (p: SessionProfile) => void;
  onConnectLocalProfile: (p: LocalProfile) => void;
  profileVersion: number;
  sessionLabels: Record<string, string>;
}

function Group({ title, children, foldable = true }: { title: string; children: ReactNode; foldable?: boolean }) {
  const [open, setOpen] = useState(true);
  return (
    <div className="mb-1">
      <button
        type="button"
        onClick={() => foldable && setOpen((v) => !v)}
        className="flex w-full cursor-pointer items-center gap-1 px-3 py-1.5 text-left text-[11px] font-semibold tracking-wide uppercase text-[var(--text-tertiary)]"
      >
        {foldable && (open ? <ChevronDown size={12} /> : <ChevronRight size={12} />)}
        <span>{title}</span>
      </button>
      {open && <div className="flex flex-col gap-px px-1.5">{children}</div>}
    </div>
  );
}

const rowClass =
  "group flex h-8 w-full cursor-pointer items-center gap-2 rounded-md px-2 text-left text-[13px] transition-colors duration-150";

function ProfileRow({ name, Icon, action, onRun }: { name: string; Icon: typeof Server; action: string; onRun: () => void }) {
  return (
    <div className={rowClass + " hover:bg-[var(--bg-surface-elevated)]"} style={{ color: "var(--text-secondary)" }}>
      <Icon size={14} className="shrink-0" style={{ color: "var(--text-tertiary)" }} />
      <span className="min-w-0 flex-1 truncate">{name}</span>
      <IconButton title={action} className="opacity-60 group-hover:opacity-100" onClick={onRun}>
        <Play size={12} />
      </IconButton>
    </div>
  );
}

export function SessionList(p: SessionListProps) {
  const [profiles, setProfiles] = useState<SessionProfile[]>([]);
  const [locals, setLocals] = useState<LocalProfile[]>([]);
  const count = p.sessions.length;
  useEffect(() => {
    listProfiles().then(setProfiles, () => {});
    listLocalProfiles().then(setLocals, () => {});
  }, [count, p.profileVersion]);

  return (
    <div className="flex flex-col pb-2" data-panel="sessions">
      <div className="flex h-9 items-center justify-between px-3 border-b border-b-[var(--border-soft)]">
        <span className="text-[12px] font-semibold tracking-wide text-[var(--text-secondary)]">
          세션
        </span>
        <div className="flex gap-0.5">
          <IconButton title="새 로컬 터미널" onClick={p.onNewLocalSession}>
            <SquareTerminal size={15} />
          </IconButton>
          <IconButton title="새 SSH 연결" onClick={p.onNewSession}>
            <Plus size={15} />
          </IconButton>
        </div>
      </div>
      <div className="pt-1.5" />
      {profiles.length > 0 && (
        <Group title=" SSH 프로필">
          {profiles.map((pr) => (
            <ProfileRow key={pr.id} name={pr.name} Icon={Server} action="연결" onRun={() => p.onConnectProfile(pr)} />
          ))}
        </Group>
      )}
      {locals.length > 0 && (
        <Group title=" 로컬 프로필">
          {locals.map((lp) => (
            <ProfileRow key={lp.id} name={lp.name} Icon={Monitor} action="실행" onRun={() => p.onConnectLocalProfile(lp)} />
          ))}
        </Group>
      )}
      <Group title=" 활성 세션" foldable={false}>
        {p.sessions.map((s) => {
          const active = s.id === p.activeSessionId;
          const label = p.sessionLabels[s.id] ?? `${s.username}@${s.host}`;
          return (
            <button
              type="button"
              key={s.id}
              data-session={s.id}
              onClick={() => p.onSelect(s.id)}
              className={rowClass + (active ? "" : " hover:bg-[var(--bg-surface-elevated)]")}
              style={
                active
                  ? { background: "var(--brand-primary)", color: "var(--action-primary-fg)" }
                  : { color: "var(--text-secondary)" }
              }
            >
              <span className="h-2 w-2 shrink-0 rounded-full" style={{ background: dotColour(s.status) }} />
              {s.kind === "local" ? <Monitor size={14} className="shrink-0" /> : <Server size={14} className="shrink-0" />}
              <span className="min-w-0 flex-1 truncate">{label}</span>
            </button>
          );
        })}
      </Group>
    </div>
  );
}
