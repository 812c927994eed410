// Sets, checks and deletes the token of one token service.
import { ExternalLink, Loader2, X } from "lucide-react";
import { useEffect, useState } from "react";
import {
  deleteServiceToken,
  loadServiceToken,
  saveServiceToken,
  verifyServiceToken,
  type ServiceTokenCheck,
  type ServiceTokenStatus,
} from "../lib/ipc";
import { openExternal } from "../shell/platform";
import { Button, DialogHeader, Field, Modal, SecretInput, inputClass } from "../ui/primitives";
import { serviceTokenForms, verificationText } from "./tokens";

export interface ServiceTokenDialogProps {
  open: boolean;
  serviceId: string | null;
  onClose: () => void;
  onChanged: () => void;
}

export function ServiceTokenDialog({ open, serviceId, onClose, onChanged }: ServiceTokenDialogProps) {
  const form = serviceId ? serviceTokenForms[serviceId] : undefined;
  const [fields, setFields] = useState<Record<string, string>>({});
  const [result, setResult] = useState<ServiceTokenCheck | null>(null);
  const [stored, setStored] = useState<ServiceTokenStatus | null>(null);
  const [step, setStep] = useState<"idle" | "verifying" | "saving">("idle");

  const reload = async (id: string) => {
    try {
      setStored(await loadServiceToken(id));
    } catch {
      setStored(null);
    }
  };
  useEffect(() => {
    if (!open || !serviceId) return;
    setFields({});
    setResult(null);
    setStored(null);
    void reload(serviceId);
  }, [open, serviceId]);

  if (!form || !serviceId) return null;
  const complete = form.fields.every((f) => (fields[f.key] ?? "").trim() !== "");
  const filled = () => Object.fromEntries(form.fields.map((f) => [f.key, fields[f.key] ?? ""]));

  const save = async () => {
    const sent = filled();
    setResult(null);
    setStep("verifying");
    try {
      setResult(await verifyServiceToken(serviceId, sent));
    } catch {
      // A check that could not run says nothing; the token is saved anyway.
    }
    setStep("saving");
    try {
      await saveServiceToken(serviceId, sent);
      await reload(serviceId);
      onChanged();
    } catch (e) {
      console.error("토큰 저장 실패:", e);
    } finally {
      setStep("idle");
    }
  };

  const remove = async () => {
    try {
      await deleteServiceToken(serviceId);
      setStored(null);
      setFields({});
      setResult(null);
      onChanged();
    } catch (e) {
      console.error("토큰 삭제 실패:", e);
    }
  };

  const verdict = result ? verificationText(result) : null;
  const title = `${form.label} 토큰 설정`;
  return (
    <Modal open={open} onClose={onClose} width={420} label={title}>
      <DialogHeader title={title}>
        <Button kind="subtle" className="h-7 px-2.5 text-[12px]" onClick={onClose} title="닫기">
          <X size={13} />
          닫기
        </Button>
      </DialogHeader>
      <form
        className="flex flex-col gap-3.5 px-5 py-4"
        onSubmit={(e) => {
          e.preventDefault();
          if (complete && step === "idle") void save();
        }}
      >
        {stored?.exists && (
          <div
            className="flex flex-col gap-1 rounded-md px-3 py-2 text-[12px] bg-[var(--bg-surface-subtle)] border border-[var(--border-soft)] text-[var(--text-secondary)]"
            data-stored-token
          >
            <div className="flex items-center justify-between gap-2">
              <span className="min-w-0 truncate font-[family-name:var(--font-code)]">현재 토큰: {stored.token_masked}</span>
              <Button kind="danger" className="h-6 px-2 text-[12px]" onClick={() => void remove()}>
                삭제
              </Button>
            </div>
            {stored.url && <span className="truncate">URL: {stored.url}</span>}
            {stored.email && <span className="truncate">이메일: {stored.email}</span>}
          </div>
        )}
        {form.fields.map((f) => (
          <Field key={f.key} label={f.label}>
            {f.secret ? (
              <SecretInput
                placeholder={f.placeholder}
                value={fields[f.key] ?? ""}
                onChange={(e) => setFields((v) => ({ ...v, [f.key]: e.target.value }))}
              />
            ) : (
              <input
                className={inputClass}
                type={f.key === "email" ? "email" : "text"}
                placeholder={f.placeholder}
                value={fields[f.key] ?? ""}
                onChange={(e) => setFields((v) => ({ ...v, [f.key]: e.target.value }))}
              />
            )}
          </Field>
        ))}
        {verdict && (
          <p className="m-0 text-[12px] break-words" data-verification style={{ color: result!.valid ? "var(--status-success)" : "var(--status-warning)" }}>
            {verdict}
          </p>
        )}
        <button
          type="button"
          className="inline-flex w-fit cursor-pointer items-center gap-1.5 text-[12px] hover:underline text-[var(--text-link)]"
          onClick={() => void openExternal(form.helpUrl).catch(() => {})}
        >
          <ExternalLink size={12} />
          {form.helpLabel}
        </button>
        <div className="flex justify-end gap-2 pt-1">
          <Button onClick={onClose}>취소</Button>
          <Button kind="primary" type="submit" disabled={!complete || step !== "idle"}>
            {step === "verifying" ? (
              <>
                <Loader2 size={13} className="animate-spin" />
                검증 중...
              </>
            ) : step === "saving" ? (
              "저장 중..."
            ) : (
              "저장"
            )}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
