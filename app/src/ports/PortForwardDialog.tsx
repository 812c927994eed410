// Creates one forward of an SSH session.
import { useEffect, useState } from "react";
import type { ForwardPolicy, SessionInfo } from "../lib/ipc";
import { Button, DialogHeader, Field, Modal, inputClass } from "../ui/primitives";

export interface PortForwardDialogProps {
  open: boolean;
  onClose: () => void;
  onSubmit: (sessionId: string, localPort: number, remoteHost: string, remotePort: number, policy: ForwardPolicy) => void;
  sessions: SessionInfo[];
  activeSessionId: string | null;
  sessionLabels: Record<string, string>;
}

export const POLICIES: { value: ForwardPolicy; label: string }[] = [
  { value: "exact", label: "Exact (지정 포트만)" },
  { value: "fallback_next", label: "Fallback Next (충돌 시 +1)" },
  { value: "random_ephemeral", label: "Random (OS 할당)" },
];

export const sshSessions = (sessions: SessionInfo[]) => sessions.filter((s) => s.kind !== "local");

export function sessionOption(s: SessionInfo, activeId: string | null, labels: Record<string, string>): string {
  const base = `${s.username}@${s.host}:${s.port}`;
  const text = labels[s.id] ? `${labels[s.id]} (${base})` : base;
  return s.id === activeId ? text + " (활성)" : text;
}

export function defaultSession(sessions: SessionInfo[], activeId: string | null): string {
  const ssh = sshSessions(sessions);
  return ssh.find((s) => s.id === activeId)?.id ?? ssh[0]?.id ?? "";
}

const select = inputClass + " cursor-pointer";

export function PortForwardDialog(p: PortForwardDialogProps) {
  const [sessionId, setSessionId] = useState("");
  const [local, setLocal] = useState("8080");
  const [host, setHost] = useState("127.0.0.1");
  const [remote, setRemote] = useState("80");
  const [policy, setPolicy] = useState<ForwardPolicy>("fallback_next");
  useEffect(() => {
    if (p.open) setSessionId(defaultSession(p.sessions, p.activeSessionId));
  }, [p.open, p.sessions, p.activeSessionId]);
  const muted = p.sessions.length === 0;
  return (
    <Modal open={p.open} onClose={p.onClose} width={384} label="Port Forward">
      <DialogHeader title="Port Forward" />
      <form
        className="flex flex-col gap-3.5 px-5 py-4"
        onSubmit={(e) => {
          e.preventDefault();
          if (sessionId === "") return;
          p.onSubmit(sessionId, parseInt(local, 10), host, parseInt(remote, 10), policy);
          p.onClose();
        }}
      >
        <Field label="대상 세션">
          <select className={select} required value={sessionId} onChange={(e) => setSessionId(e.target.value)}>
            <option value="" disabled>
              세션을 선택하세요
            </option>
            {sshSessions(p.sessions).map((s) => (
              <option key={s.id} value={s.id}>
                {sessionOption(s, p.activeSessionId, p.sessionLabels)}
              </option>
            ))}
          </select>
        </Field>
        <div className="grid grid-cols-[1fr_1.4fr_1fr] gap-2">
          <Field label="Local Port">
            <input className={inputClass} required placeholder="8080" value={local} onChange={(e) => setLocal(e.target.value)} />
          </Field>
          <Field label="Remote Host">
            <input className={inputClass} required placeholder="127.0.0.1" value={host} onChange={(e) => setHost(e.target.value)} />
          </Field>
          <Field label="Remote Port">
            <input className={inputClass} required placeholder="80" value={remote} onChange={(e) => setRemote(e.target.value)} />
          </Field>
        </div>
        <Field label="Policy">
          <select className={select} value={policy} onChange={(e) => setPolicy(e.target.value as ForwardPolicy)}>
            {POLICIES.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </Field>
        <div className="flex justify-end gap-2 pt-1">
          <Button onClick={p.onClose}>Cancel</Button>
          <Button kind={muted ? "subtle" : "primary"} type="submit" disabled={muted}>
            Forward
          </Button>
        </div>
      </form>
    </Modal>
  );
}
