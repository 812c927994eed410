// The saved SSH profiles dialog and the local profiles dialog.
import { FolderCog, Pencil, Plus, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import {
  deleteLocalProfile,
  deleteProfile,
  listLocalProfiles,
  listProfiles,
  saveLocalProfile,
  type LocalProfile,
  type LocalProfileInput,
  type SessionProfile,
} from "../lib/ipc";
import { Button, DialogHeader, Field, IconButton, Modal, inputClass } from "../ui/primitives";

export function profileLine(p: SessionProfile): string {
  return `${p.username}@${p.host}:${p.port}` + (p.auth_type === "key_file" ? " (Key)" : "");
}

export function forwardsLine(p: SessionProfile): string | null {
  const rules = p.auto_forwards;
  return rules.length === 0 ? null : "Forwards: " + rules.map((r) => `${r.local_port}→${r.remote_port}`).join(", ");
}

// Deletes without asking, then reloads the list and tells the workbench.
async function removeThen(deletion: Promise<void>, reload: () => Promise<unknown>, changed: () => void) {
  try {
    await deletion;
  } catch (e) {
    console.warn("프로필 삭제 실패:", e);
    return;
  }
  await reload();
  changed();
}

export function SavedProfilesDialog({
  open,
  onClose,
  onSelectProfile,
  onChanged,
}: {
  open: boolean;
  onClose: () => void;
  onSelectProfile: (p: SessionProfile) => void;
  onChanged: () => void;
}) {
  const [profiles, setProfiles] = useState<SessionProfile[] | null>(null);
  const load = () =>
    listProfiles().then(setProfiles, (e) => {
      console.warn("프로필 목록 조회 실패:", e);
      setProfiles((cur) => cur ?? []);
    });
  useEffect(() => {
    if (!open) return;
    setProfiles(null);
    void load();
  }, [open]);
  return (
    <Modal open={open} onClose={onClose} width={480} maxHeight={520} label="Saved Profiles">
      <DialogHeader title="Saved Profiles">
        <Button className="h-7 px-2.5 text-[12px]" onClick={onClose}>
          Close
        </Button>
      </DialogHeader>
      <div className="flex min-h-0 flex-col gap-2 overflow-y-auto p-4">
        {profiles === null ? (
          <p className="m-0 py-6 text-center text-[var(--text-tertiary)]">
            Loading...
          </p>
        ) : profiles.length === 0 ? (
          <div className="py-8 text-center">
            <p className="m-0 text-[var(--text-secondary)]">
              저장된 프로필이 없습니다.
            </p>
            <p className="m-0 mt-1 text-[12px] text-[var(--text-tertiary)]">
              연결 후 프로필을 저장할 수 있습니다.
            </p>
          </div>
        ) : (
          profiles.map((p) => (
            <div
              key={p.id}
              data-profile={p.id}
              className="flex items-center gap-3 rounded-md px-3 py-2.5 bg-[var(--bg-surface-subtle)] border border-[var(--border-soft)]"
            >
              <div className="min-w-0 flex-1">
                <div className="truncate font-medium">{p.name}</div>
                <div className="truncate text-[12px] text-[var(--text-tertiary)]" style={{ fontFamily: "var(--font-code)" }}>
                  {profileLine(p)}
                </div>
                {forwardsLine(p) && (
                  <div className="truncate text-[11px] text-[var(--text-brand)]">
                    {forwardsLine(p)}
                  </div>
                )}
              </div>
              <Button
                kind="primary"
                className="h-7 px-2.5 text-[12px]"
                onClick={() => {
                  onSelectProfile(p);
                  onClose();
                }}
              >
                Connect
              </Button>
              <Button
                kind="danger"
                className="h-7 px-2.5 text-[12px]"
                onClick={() => removeThen(deleteProfile(p.id), load, onChanged)}
              >
                Delete
              </Button>
            </div>
          ))
        )}
      </div>
    </Modal>
  );
}

interface Editor {
  record: LocalProfileInput;
  name: string;
  shell: string;
  dir: string;
}

const emptyLocal = (): LocalProfileInput => ({ id: "", name: "", env_overrides: {} });

export function LocalProfilesDialog({ open, onClose, onChanged }: { open: boolean; onClose: () => void; onChanged: () => void }) {
  const [profiles, setProfiles] = useState<LocalProfile[]>([]);
  const [editor, setEditor] = useState<Editor | null>(null);
  const load = () =>
    listLocalProfiles().then(setProfiles, (e) => console.warn("로컬 프로필 목록 조회 실패:", e));
  useEffect(() => {
    if (!open) return;
    setEditor(null);
    void load();
  }, [open]);
  const edit = (p: LocalProfileInput) =>
    setEditor({
      record: { ...p },
      name: p.name,
      shell: p.shell_path ?? "",
      dir: p.working_directory ?? "",
    });
  const save = async () => {
    if (!editor) return;
    const { shell_path: _s, working_directory: _w, ...rest } = editor.record;
    const record: LocalProfileInput = {
      ...rest,
      id: editor.record.id || crypto.randomUUID(),
      name: editor.name,
      ...(editor.shell !== "" ? { shell_path: editor.shell } : {}),
      ...(editor.dir !== "" ? { working_directory: editor.dir } : {}),
    };
    try {
      await saveLocalProfile(record);
    } catch (e) {
      console.warn("프로필 저장 실패:", e);
      return;
    }
    await load();
    onChanged();
    setEditor(null);
  };
  return (
    <Modal open={open} onClose={onClose} width={440} maxHeight="80vh" label="로컬 프로필 관리">
      <DialogHeader title="로컬 프로필 관리">
        <Button kind="subtle" className="h-7 px-2.5 text-[12px]" onClick={() => edit(emptyLocal())}>
          <Plus size={13} /> 새 프로필
        </Button>
      </DialogHeader>
      <div className="flex min-h-0 flex-col gap-2 overflow-y-auto p-4">
        {editor && (
          <div className="flex flex-col gap-2.5 rounded-md p-3 bg-[var(--bg-surface-subtle)] border border-[var(--border-default)]">
            <div className="text-[13px] font-semibold">{editor.record.id ? "프로필 편집" : "새 프로필"}</div>
            <Field label="프로필 이름">
              <input autoFocus className={inputClass} value={editor.name} onChange={(e) => setEditor({ ...editor, name: e.target.value })} />
            </Field>
            <Field label="셸 경로 (비워두면 기본 셸)">
              <input className={inputClass} value={editor.shell} onChange={(e) => setEditor({ ...editor, shell: e.target.value })} spellCheck={false} />
            </Field>
            <Field label="시작 디렉토리 (비워두면 홈)">
              <input className={inputClass} value={editor.dir} onChange={(e) => setEditor({ ...editor, dir: e.target.value })} spellCheck={false} />
            </Field>
            <div className="flex justify-end gap-2">
              <Button onClick={() => setEditor(null)}>취소</Button>
              <Button kind="primary" disabled={editor.name.trim() === ""} onClick={save}>
                저장
              </Button>
            </div>
          </div>
        )}
        {profiles.length === 0 ? (
          <p className="m-0 py-6 text-center text-[var(--text-tertiary)]">
            저장된 로컬 프로필이 없습니다
          </p>
        ) : (
          profiles.map((p) => (
            <div key={p.id} className="flex items-center gap-3 rounded-md px-3 py-2 bg-[var(--bg-surface-subtle)] border border-[var(--border-soft)]">
              <FolderCog size={16} className="text-[var(--text-tertiary)]" />
              <div className="min-w-0 flex-1">
                <div className="truncate font-medium">{p.name}</div>
                <div className="truncate text-[12px] text-[var(--text-tertiary)]">
                  {(p.shell_path ?? "기본 셸") + " · " + (p.working_directory ?? "홈 디렉토리")}
                </div>
              </div>
              <IconButton title="편집" onClick={() => edit(p)}>
                <Pencil size={13} />
              </IconButton>
              <IconButton
                title="삭제"
                onClick={() => removeThen(deleteLocalProfile(p.id), load, onChanged)}
              >
                <Trash2 size={13} />
              </IconButton>
            </div>
          ))
        )}
      </div>
      <div className="flex justify-end px-4 py-3 border-t border-t-[var(--border-soft)]">
        <Button onClick={onClose}>닫기</Button>
      </div>
    </Modal>
  );
}
