// The gateway section of the settings page: the list of gateways and their editor.
import { Pencil, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import {
  deleteGateway,
  getGatewayCredential,
  listGateways,
  saveGateway,
  storeGatewayCredential,
  type GatewayProfile,
  type GatewayProfileInput,
} from "../lib/ipc";
import { Button, Field, SecretInput, Segmented, inputClass } from "../ui/primitives";
import { defaultGatewayPort, gatewayPort, type AuthKind, type GatewayType } from "./connect";


interface GatewayForm {
  id: string | null;
  name: string;
  type: GatewayType;
  host: string;
  port: string;
  username: string;
  authKind: AuthKind;
  password: string;
  keyPath: string;
  passphrase: string;
}

const EMPTY: GatewayForm = {
  id: null,
  name: "",
  type: "tcp_proxy",
  host: "",
  port: "8022",
  username: "",
  authKind: "password",
  password: "",
  keyPath: "",
  passphrase: "",
};

export const gatewayBadge = (t: GatewayProfile["connection_type"]) => (t === "proxy_jump" ? "ProxyJump" : "TCP Proxy");

export function gatewayRecord(f: GatewayForm, nowSeconds: number, newId: () => string): GatewayProfileInput {
  const secretPresent = f.authKind === "password" ? f.password !== "" : f.passphrase !== "";
  const username = f.username.trim();
  return {
    id: f.id ?? newId(),
    name: f.name.trim() || f.host.trim(),
    host: f.host.trim(),
    port: gatewayPort(f.port, f.type),
    ...(username !== "" ? { username } : {}),
    auth_type: f.authKind,
    ...(f.authKind === "key_file" ? { key_path: f.keyPath.trim() } : {}),
    connection_type: f.type,
    credential_stored: secretPresent,
    ...(f.id === null ? { created_at: nowSeconds } : {}),
  };
}

export function GatewaySettings() {
  const [gateways, setGateways] = useState<GatewayProfile[]>([]);
  const [form, setForm] = useState<GatewayForm | null>(null);
  const load = () => listGateways().then(setGateways, () => {});
  useEffect(() => {
    void load();
  }, []);
  const set = (patch: Partial<GatewayForm>) => setForm((f) => (f ? { ...f, ...patch } : f));

  const edit = (g: GatewayProfile) => {
    const authKind: AuthKind = g.auth_type === "key_file" ? "key_file" : "password";
    setForm({
      ...EMPTY,
      id: g.id,
      name: g.name,
      type: g.connection_type,
      host: g.host,
      port: String(g.port),
      username: g.username ?? "",
      authKind,
      keyPath: g.key_path ?? "",
    });
    if (g.credential_stored) {
      const kind = authKind === "key_file" ? "passphrase" : "password";
      getGatewayCredential(g.id, kind).then(
        (secret) => {
          if (secret === null) return;
          setForm((f) => (f && f.id === g.id ? { ...f, [kind]: secret } : f));
        },
        () => {},
      );
    }
  };

  const save = async () => {
    if (!form) return;
    const record = gatewayRecord(form, Math.floor(Date.now() / 1000), () => crypto.randomUUID());
    try {
      await saveGateway(record);
      if (record.credential_stored) {
        const kind = form.authKind === "key_file" ? "passphrase" : "password";
        await storeGatewayCredential(record.id, kind, kind === "password" ? form.password : form.passphrase);
      }
    } catch {
      return;
    }
    await load();
    setForm(null);
  };

  return (
    <section className="flex max-w-xl flex-col gap-3" data-section="gateway">
      <div>
        <h3 className="m-0 text-[15px] font-semibold">게이트웨이</h3>
        <p className="m-0 mt-1 text-[12px] text-[var(--text-tertiary)]">
          SSH 연결 시 경유할 게이트웨이 서버를 등록합니다. TCP 프록시 방식("TCP Proxy")과 배스천 호스트를 거치는 SSH ProxyJump 방식을 지원합니다.
        </p>
      </div>
      {form ? (
        <div className="flex flex-col gap-2.5 rounded-md p-4 bg-[var(--bg-surface-subtle)] border border-[var(--border-default)]">
          <div className="text-[13px] font-semibold">{form.id ? "게이트웨이 편집" : "게이트웨이 추가"}</div>
          <input className={inputClass} placeholder="이름 (예: 회사 게이트웨이)" value={form.name} onChange={(e) => set({ name: e.target.value })} />
          <Field label="연결 유형">
            <Segmented<GatewayType>
              label="연결 유형"
              value={form.type}
              onChange={(type) => set({ type, port: String(defaultGatewayPort(type)) })}
              options={[
                { value: "tcp_proxy", label: "TCP Proxy" },
                { value: "proxy_jump", label: "SSH ProxyJump" },
              ]}
            />
          </Field>
          <div className="grid grid-cols-[1fr_5.5rem] gap-2">
            <input className={inputClass} placeholder="호스트 (필수)" value={form.host} onChange={(e) => set({ host: e.target.value })} />
            <input className={inputClass} placeholder="포트" aria-label="포트" value={form.port} onChange={(e) => set({ port: e.target.value })} />
          </div>
          <input className={inputClass} placeholder="사용자명 (선택)" value={form.username} onChange={(e) => set({ username: e.target.value })} />
          <Field label="인증 방식">
            <Segmented<AuthKind>
              label="인증 방식"
              value={form.authKind}
              onChange={(authKind) => set({ authKind })}
              options={[
                { value: "password", label: "비밀번호" },
                { value: "key_file", label: "SSH 키" },
              ]}
            />
          </Field>
          {form.authKind === "password" ? (
            <SecretInput placeholder="비밀번호" value={form.password} onChange={(e) => set({ password: e.target.value })} />
          ) : (
            <>
              <input className={inputClass} placeholder="SSH 키 파일 경로 (예: ~/.ssh/id_rsa)" value={form.keyPath} onChange={(e) => set({ keyPath: e.target.value })} />
              <SecretInput placeholder="패스프레이즈 (선택)" value={form.passphrase} onChange={(e) => set({ passphrase: e.target.value })} />
            </>
          )}
          <div className="flex justify-end gap-2">
            <Button onClick={() => setForm(null)}>취소</Button>
            <Button kind="primary" disabled={form.host.trim() === ""} onClick={save}>
              저장
            </Button>
          </div>
        </div>
      ) : (
        <>
          {gateways.map((g) => (
            <div key={g.id} className="flex items-center gap-3 rounded-md px-3 py-2.5 bg-[var(--bg-surface-subtle)] border border-[var(--border-soft)]">
              <div className="min-w-0 flex-1">
                <div className="truncate font-medium">{g.name}</div>
                <div className="truncate text-[12px] text-[var(--text-tertiary)]" style={{ fontFamily: "var(--font-code)" }}>
                  {(g.username ? g.username + "@" : "") + `${g.host}:${g.port}`}
                </div>
              </div>
              <span className="rounded px-1.5 py-0.5 text-[11px] bg-[var(--bg-surface-elevated)] text-[var(--text-brand)] border border-[var(--border-default)]">
                {gatewayBadge(g.connection_type)}
              </span>
              <Button className="h-7 px-2 text-[12px]" onClick={() => edit(g)}>
                <Pencil size={12} /> 편집
              </Button>
              <Button
                kind="danger"
                className="h-7 px-2 text-[12px]"
                onClick={async () => {
                  try {
                    await deleteGateway(g.id);
                  } catch {
                    return;
                  }
                  await load();
                }}
              >
                <Trash2 size={12} /> 삭제
              </Button>
            </div>
          ))}
          <Button kind="subtle" className="self-start" onClick={() => setForm({ ...EMPTY })}>
            + 게이트웨이 추가
          </Button>
        </>
      )}
    </section>
  );
}
