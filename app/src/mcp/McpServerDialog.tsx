// Adds an external MCP server or edits one.
import { Plus, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { McpServerConfig, McpServerConfigInput } from "../lib/ipc";
import { Button, DialogHeader, Field, IconButton, Modal, SecretInput, inputClass } from "../ui/primitives";
import { configFrom, formComplete, formFrom, isHttp, type ServerForm } from "./store";
import { Switch } from "./Switch";

export interface McpServerDialogProps {
  open: boolean;
  onClose: () => void;
  onSubmit: (config: McpServerConfigInput) => void;
  editConfig: McpServerConfig | null;
}

const mono = inputClass + " font-[family-name:var(--font-code)]";

// Mounted afresh at each opening, so its first frame already shows the record.
export function McpServerDialog(props: McpServerDialogProps) {
  return props.open ? <OpenDialog {...props} /> : null;
}

function OpenDialog({ open, onClose, onSubmit, editConfig }: McpServerDialogProps) {
  const [form, setForm] = useState<ServerForm>(() => formFrom(editConfig));
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);
  const http = isHttp(editConfig);
  const patch = (p: Partial<ServerForm>) => setForm((f) => ({ ...f, ...p }));
  const setRow = (i: number, p: Partial<ServerForm["env"][number]>) =>
    setForm((f) => ({ ...f, env: f.env.map((r, j) => (j === i ? { ...r, ...p } : r)) }));
  const submit = () => {
    if (!formComplete(form, editConfig)) return;
    onSubmit(configFrom(form, editConfig, () => globalThis.crypto.randomUUID()));
    onClose();
  };
  const title = editConfig ? "MCP 서버 편집" : "MCP 서버 추가";
  return (
    <Modal open={open} onClose={onClose} width={480} label={title}>
      <DialogHeader title={title}>
        <IconButton title="닫기" onClick={onClose}>
          <X size={14} />
        </IconButton>
      </DialogHeader>
      <form
        className="flex min-h-0 flex-col"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <div className="flex flex-col gap-3.5 overflow-y-auto px-5 py-4" style={{ maxHeight: "60vh" }}>
          <Field label="서버 이름">
            <input ref={nameRef} className={inputClass} placeholder="예: Gmail MCP, Slack MCP" value={form.name} onChange={(e) => patch({ name: e.target.value })} />
          </Field>
          {http ? (
            <Field label="URL">
              <input className={mono} placeholder="https://example.com/mcp" value={form.url} onChange={(e) => patch({ url: e.target.value })} />
            </Field>
          ) : (
            <>
              <Field label="실행 명령어">
                <input className={mono} placeholder="예: npx, uv, node" value={form.command} onChange={(e) => patch({ command: e.target.value })} />
              </Field>
              <Field label="인자 (스페이스 구분)">
                <input
                  className={mono}
                  placeholder="예: -y @modelcontextprotocol/server-filesystem /tmp"
                  value={form.args}
                  onChange={(e) => patch({ args: e.target.value })}
                />
              </Field>
            </>
          )}
          <div className="flex flex-col gap-1.5">
            <div className="flex items-center justify-between">
              <span className="text-[12px] font-medium text-[var(--text-secondary)]">
                환경변수
              </span>
              <Button kind="subtle" className="h-6 px-2 text-[12px]" onClick={() => patch({ env: [...form.env, { key: "", value: "" }] })}>
                <Plus size={12} />
                추가
              </Button>
            </div>
            {form.env.length === 0 ? (
              <span className="text-[12px] text-[var(--text-tertiary)]">
                환경변수 없음
              </span>
            ) : (
              form.env.map((row, i) => (
                <div key={i} className="flex items-center gap-1.5" data-env-row>
                  <input className={mono + " flex-1"} placeholder="KEY" aria-label="KEY" value={row.key} onChange={(e) => setRow(i, { key: e.target.value })} />
                  <span className="text-[var(--text-tertiary)]">=</span>
                  <div className="flex-[2]">
                    <SecretInput placeholder="VALUE" aria-label="VALUE" value={row.value} onChange={(e) => setRow(i, { value: e.target.value })} />
                  </div>
                  <IconButton title="삭제" onClick={() => patch({ env: form.env.filter((_, j) => j !== i) })}>
                    <Trash2 size={13} />
                  </IconButton>
                </div>
              ))
            )}
          </div>
          <Switch label="앱 시작 시 자동 실행" checked={form.autoStart} onChange={(v) => patch({ autoStart: v })} />
        </div>
        <div className="flex justify-end gap-2 px-5 py-3 border-t border-t-[var(--border-soft)]">
          <Button onClick={onClose}>취소</Button>
          <Button kind="primary" type="submit" disabled={!formComplete(form, editConfig)}>
            {editConfig ? "저장" : "추가"}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
