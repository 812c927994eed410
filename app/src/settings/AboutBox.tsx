// The about box of the Help menu.
import appIcon from "../assets/app-icon.png";
import { Button, Modal } from "../ui/primitives";
import { TECH_STACK } from "./model";
import { useAppVersion } from "./SettingsPage";

export const ABOUT_NOTICE =
  "이 소프트웨어는 오픈소스 라이브러리를 사용합니다. 자세한 내용은 THIRD-PARTY-LICENSES.md를 참고하세요.";

function Version() {
  const version = useAppVersion();
  return <span data-about-version>{version}</span>;
}

export function AboutBox({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Modal open={open} onClose={onClose} width="20rem" label="정보">
      <div className="flex flex-col items-center px-6 pt-6 pb-5 text-center">
        <img src={appIcon} alt="Quorvel" width={48} height={48} className="mb-3 rounded-xl" />
        <div className="text-[16px] font-semibold">Quorvel</div>
        <div className="mt-1 text-[12px] text-[var(--text-secondary)]">
          AI 개발을 위한 SSH 터미널 플랫폼
        </div>
        <dl className="mt-4 w-full rounded-md px-3 py-2 text-[12px] bg-[var(--bg-surface-subtle)]">
          <div className="flex justify-between py-1">
            <dt className="text-[var(--text-tertiary)]">버전</dt>
            <dd className="tabular-nums">{open && <Version />}</dd>
          </div>
          <div className="flex justify-between gap-3 py-1">
            <dt className="shrink-0 text-[var(--text-tertiary)]">
              기술 스택
            </dt>
            <dd className="text-right">{TECH_STACK}</dd>
          </div>
        </dl>
        <p className="mt-3 text-[10px] text-[var(--text-tertiary)]">
          {ABOUT_NOTICE}
        </p>
        <Button kind="primary" onClick={onClose} className="mt-4 w-full">
          닫기
        </Button>
      </div>
    </Modal>
  );
}
