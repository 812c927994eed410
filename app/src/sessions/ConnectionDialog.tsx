// The dialog that opens an SSH connection, new or from a saved profile.
import { FolderOpen, Plus, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import {
  deleteProfileCredential,
  getProfileCredential,
  listGateways,
  saveProfile,
  storeProfileCredential,
  type GatewayProfile,
  type SessionProfile,
  type SessionProfileInput,
} from "../lib/ipc";
import { open as openFileDialog } from "../shell/platform";
import { Button, Check, DialogHeader, Field, IconButton, Modal, SecretInput, Segmented, inputClass } from "../ui/primitives";
import {
  EMPTY_FORM,
  formFromProfile,
  planSubmit,
  secretKind,
  type AuthKind,
  type ConnectForm,
  type SubmitPlan,
} from "./connect";

export interface ConnectionDialogProps {
  open: boolean;
  onClose: () => void;
  onConnect: (request: SubmitPlan["request"], profile: SessionProfileInput | null) => void;
  onOpenProfiles: () => void;
  prefill: SessionProfile | null;
}

export const KEY_FILE_FILTERS = [
  { name: "SSH Key Files", extensions: ["pem", "pub", "key", "ppk"] },
  { name: "All Files", extensions: ["*"] },
];

export const gatewayOptionLabel = (g: GatewayProfile) =>
  `${g.name} (${g.connection_type === "proxy_jump" ? "ProxyJump" : "TCP Proxy"})`;

export function ConnectionDialog({ open, onClose, onConnect, onOpenProfiles, prefill }: ConnectionDialogProps) {
  const [form, setForm] = useState<ConnectForm>({ ...EMPTY_FORM });
  const [gateways, setGateways] = useState<GatewayProfile[]>([]);
  const [loadingSecret, setLoadingSecret] = useState(false);
  // Lookups of a stored secret that have not answered; bumped to drop them.
  const lookup = useRef(0);
  const secretFromStore = useRef(false);
  // The form starts afresh in the very render that opens the dialog: reset by an effect,
  // after the dialog was on screen, it could wipe what the user had begun to type.
  const [shown, setShown] = useState<{ open: boolean; prefill: SessionProfile | null }>({ open: false, prefill: null });
  if (shown.open !== open || shown.prefill !== prefill) {
    setShown({ open, prefill });
    if (open) {
      setForm(prefill ? formFromProfile(prefill) : { ...EMPTY_FORM });
      setLoadingSecret(prefill?.credential_stored === true);
    }
  }

  useEffect(() => {
    if (!open) return;
    const token = ++lookup.current;
    secretFromStore.current = false;
    listGateways().then(
      (g) => token === lookup.current && setGateways(g),
      () => token === lookup.current && setGateways([]),
    );
    if (!prefill || prefill.credential_stored !== true) return;
    const kind = secretKind(formFromProfile(prefill).authKind);
    getProfileCredential(prefill.id, kind).then(
      (secret) => {
        if (token !== lookup.current) return;
        setLoadingSecret(false);
        if (secret === null) return;
        secretFromStore.current = true;
        setForm((cur) => (kind === "passphrase" ? { ...cur, passphrase: secret } : { ...cur, password: secret }));
      },
      () => token === lookup.current && setLoadingSecret(false),
    );
  }, [open, prefill]);

  const set = (patch: Partial<ConnectForm>) => setForm((cur) => ({ ...cur, ...patch }));

  // Host, port and user name name the target; a secret fetched for the saved
  // target must not travel to another one.
  const setTarget = (patch: Partial<Pick<ConnectForm, "host" | "port" | "username">>) => {
    if (prefill && (secretFromStore.current || loadingSecret)) {
      lookup.current++;
      secretFromStore.current = false;
      setLoadingSecret(false);
      setForm((cur) => ({ ...cur, ...patch, password: "", passphrase: "" }));
      return;
    }
    set(patch);
  };

  const chooseKeyFile = async () => {
    try {
      const path = await openFileDialog({ title: "SSH Key 파일 선택", filters: KEY_FILE_FILTERS, multiple: false, directory: false });
      if (path) set({ keyPath: path });
    } catch (e) {
      console.warn("키 파일 선택 실패:", e);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const plan = planSubmit(form, prefill, Math.floor(Date.now() / 1000), () => crypto.randomUUID());
    onClose();
    void (async () => {
      if (plan.profile) {
        const failure = prefill ? "프로필 업데이트 실패:" : "프로필 저장 실패:";
        try {
          await saveProfile(plan.profile);
          if (plan.storeSecret) await storeProfileCredential(plan.profile.id, plan.storeSecret.kind, plan.storeSecret.secret);
          if (plan.deleteSecret) await deleteProfileCredential(plan.profile.id);
        } catch (err) {
          console.warn(failure, err);
        }
      }
      onConnect(plan.request, plan.profile ?? null);
    })();
  };

  const withProfile = prefill !== null || form.saveAsProfile;
  const keyKind = form.authKind === "key_file";
  // The secret field waits for the keychain and then takes the focus.
  const storedSecret = {
    disabled: loadingSecret,
    placeholder: loadingSecret ? "불러오는 중..." : undefined,
    autoFocusWhen: open && prefill !== null && !loadingSecret,
  };

  return (
    <Modal open={open} onClose={onClose} width="24rem" label={prefill ? prefill.name : "New SSH Connection"}>
      <DialogHeader title={prefill ? prefill.name : "New SSH Connection"}>
        <Button
          kind="subtle"
          className="h-7 px-2.5 text-[12px]"
          onClick={() => {
            onClose();
            onOpenProfiles();
          }}
        >
          Profiles
        </Button>
      </DialogHeader>
      <form onSubmit={submit} className="flex min-h-0 flex-col">
        <div className="flex max-h-[70vh] flex-col gap-3 overflow-y-auto px-5 py-4">
          <div className="grid grid-cols-[1fr_5.5rem] gap-2">
            <Field label="Host">
              <input
                required
                className={inputClass}
                value={form.host}
                onChange={(e) => setTarget({ host: e.target.value })}
                autoFocus={!prefill}
                spellCheck={false}
              />
            </Field>
            <Field label="Port">
              <input className={inputClass} value={form.port} onChange={(e) => setTarget({ port: e.target.value })} inputMode="numeric" />
            </Field>
          </div>
          <Field label="Username">
            <input
              required
              className={inputClass}
              value={form.username}
              onChange={(e) => setTarget({ username: e.target.value })}
              spellCheck={false}
            />
          </Field>
          <Segmented<AuthKind>
            label="인증 방식"
            value={form.authKind}
            onChange={(authKind) => set({ authKind })}
            options={[
              { value: "password", label: "Password" },
              { value: "key_file", label: "Key File" },
            ]}
          />
          {keyKind ? (
            <>
              <Field label="Key file path (e.g. ~/.ssh/id_rsa)" hint="직접 입력하거나 파일 선택 버튼으로 키 파일을 지정하세요">
                <div className="flex gap-1.5">
                  <input
                    required
                    className={inputClass}
                    value={form.keyPath}
                    onChange={(e) => set({ keyPath: e.target.value })}
                    spellCheck={false}
                  />
                  <Button kind="subtle" className="w-8 shrink-0 px-0" title="파일 선택" aria-label="파일 선택" onClick={chooseKeyFile}>
                    <FolderOpen size={15} />
                  </Button>
                </div>
              </Field>
              <Field label="Passphrase (선택사항)">
                <SecretInput {...storedSecret} value={form.passphrase} onChange={(e) => set({ passphrase: e.target.value })} />
              </Field>
            </>
          ) : (
            <Field label="Password">
              <SecretInput {...storedSecret} required value={form.password} onChange={(e) => set({ password: e.target.value })} />
            </Field>
          )}
          {gateways.length > 0 && (
            <Field label="게이트웨이">
              <select className={inputClass} value={form.gatewayId} onChange={(e) => set({ gatewayId: e.target.value })}>
                <option value="">직접 연결</option>
                {gateways.map((g) => (
                  <option key={g.id} value={g.id}>
                    {gatewayOptionLabel(g)}
                  </option>
                ))}
              </select>
            </Field>
          )}
          {!prefill && (
            <Check checked={form.saveAsProfile} onChange={(saveAsProfile) => set({ saveAsProfile })}>
              Save as profile
            </Check>
          )}
          {!prefill && form.saveAsProfile && (
            <Field label="Profile name (e.g. Dev Server)">
              <input required className={inputClass} value={form.profileName} onChange={(e) => set({ profileName: e.target.value })} />
            </Field>
          )}
          {withProfile && (
            <Check checked={form.saveSecret} onChange={(saveSecret) => set({ saveSecret })}>
              <span>{keyKind ? "패스프레이즈 저장" : "비밀번호 저장"}</span>
              <span className="text-[11px] text-[var(--text-tertiary)]">
                (OS 자격증명 저장소)
              </span>
            </Check>
          )}
          {withProfile && <ForwardRows form={form} set={set} />}
        </div>
        <div className="flex justify-end gap-2 px-5 py-3.5 border-t border-t-[var(--border-soft)]">
          <Button onClick={onClose}>Cancel</Button>
          <Button kind="primary" type="submit">
            Connect
          </Button>
        </div>
      </form>
    </Modal>
  );
}

function ForwardRows({ form, set }: { form: ConnectForm; set: (p: Partial<ConnectForm>) => void }) {
  const rows = form.forwards;
  const update = (i: number, patch: Partial<ConnectForm["forwards"][number]>) =>
    set({ forwards: rows.map((r, j) => (j === i ? { ...r, ...patch } : r)) });
  return (
    <section className="flex flex-col gap-2 rounded-md p-3 bg-[var(--bg-surface-subtle)] border border-[var(--border-soft)]">
      <div className="flex items-center justify-between">
        <span className="text-[12px] font-semibold text-[var(--text-secondary)]">
          Auto Port Forward
        </span>
        <Button
          kind="subtle"
          className="h-6 px-2 text-[12px]"
          onClick={() => set({ forwards: [...rows, { localPort: "", remoteHost: "127.0.0.1", remotePort: "" }] })}
        >
          <Plus size={12} /> 추가
        </Button>
      </div>
      {rows.length === 0 ? (
        <span className="text-[11px] text-[var(--text-tertiary)]">
          연결 시 자동으로 포워딩할 포트를 추가하세요
        </span>
      ) : (
        <>
          <div className="grid grid-cols-[4.5rem_1fr_4.5rem_1.5rem] gap-1.5 text-[11px] text-[var(--text-tertiary)]">
            <span>로컬 포트</span>
            <span>원격 호스트</span>
            <span>원격 포트</span>
            <span />
          </div>
          {rows.map((r, i) => (
            <div key={i} className="grid grid-cols-[4.5rem_1fr_4.5rem_1.5rem] items-center gap-1.5">
              <input className={inputClass} placeholder="3000" value={r.localPort} onChange={(e) => update(i, { localPort: e.target.value })} />
              <input className={inputClass} placeholder="127.0.0.1" value={r.remoteHost} onChange={(e) => update(i, { remoteHost: e.target.value })} />
              <input className={inputClass} placeholder="3000" value={r.remotePort} onChange={(e) => update(i, { remotePort: e.target.value })} />
              <IconButton title="삭제" onClick={() => set({ forwards: rows.filter((_, j) => j !== i) })}>
                <X size={13} />
              </IconButton>
            </div>
          ))}
        </>
      )}
    </section>
  );
}
