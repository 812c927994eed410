// The dialog that offers an update and shows its installation.
import { CheckCircle2, Download } from "lucide-react";
import { Button, Modal } from "../ui/primitives";
import type { UpdateState } from "./updates";

export const INSTALLED_TEXT = "업데이트가 설치되었습니다. 다음 실행 때 적용됩니다.";

export interface UpdateDialogProps {
  open: boolean;
  state: UpdateState;
  onInstall: () => void;
  // "나중에", Escape or a click outside: drops the offer.
  onDismiss: () => void;
  // After an install: closes the dialog only.
  onClose: () => void;
}

export function UpdateDialog({ open, state, onInstall, onDismiss, onClose }: UpdateDialogProps) {
  const close = () => {
    if (state.downloading) return;
    if (state.installed) onClose();
    else onDismiss();
  };
  return (
    <Modal open={open} onClose={close} width="24rem" label="업데이트 가능">
      <div className="flex flex-col gap-4 p-5">
        <div className="flex items-center gap-3">
          <div
            className="flex h-10 w-10 shrink-0 items-center justify-center rounded-lg bg-[var(--brand-accent)]"
            style={{ color: "var(--text-inverse, #fff)" }}
          >
            {state.installed ? <CheckCircle2 size={20} /> : <Download size={20} />}
          </div>
          <div className="min-w-0">
            <div className="text-[15px] font-semibold">업데이트 가능</div>
            <div className="text-[12px] text-[var(--text-secondary)]">
              {"v" + (state.version ?? "") + " 버전이 준비되었습니다"}
            </div>
          </div>
        </div>
        {state.body && (
          <div
            data-release-notes
            className="overflow-y-auto rounded-md p-3 text-[12px] whitespace-pre-wrap max-h-[10rem] bg-[var(--bg-surface-subtle)] border border-[var(--border-soft)] text-[var(--text-secondary)]"
          >
            {state.body}
          </div>
        )}
        {state.downloading && (
          <div data-update-progress>
            <div className="mb-1.5 flex justify-between text-[12px] text-[var(--text-secondary)]">
              <span>다운로드 중...</span>
              <span className="tabular-nums">{state.progress}%</span>
            </div>
            <div className="h-2 overflow-hidden rounded-full bg-[var(--bg-input)]">
              <div
                className="h-full rounded-full bg-[var(--brand-accent)]"
                style={{ width: `${state.progress}%`, transition: "width 300ms" }}
              />
            </div>
          </div>
        )}
        {state.installed && (
          <p data-update-installed className="text-[12px] text-[var(--status-success)]">
            {INSTALLED_TEXT}
          </p>
        )}
        {state.error && (
          <p role="alert" className="text-[12px] break-words text-[var(--status-danger)]">
            {state.error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          {state.installed ? (
            <Button kind="primary" onClick={onClose}>
              닫기
            </Button>
          ) : (
            <>
              {!state.downloading && (
                <Button onClick={onDismiss}>나중에</Button>
              )}
              <button
                type="button"
                onClick={onInstall}
                disabled={state.downloading}
                className="h-8 cursor-pointer rounded-md px-4 text-[13px] font-medium disabled:cursor-default bg-[var(--action-primary-bg)] text-[var(--action-primary-fg)]"
                style={{ opacity: state.downloading ? 0.6 : 1 }}
              >
                {state.downloading ? "설치 중..." : "업데이트 설치"}
              </button>
            </>
          )}
        </div>
      </div>
    </Modal>
  );
}
