// The settings tab: a search box, the section list and the sections.
import { ChevronDown, ChevronRight, Search } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { getAppInfo, getThirdPartyLicenses } from "../lib/ipc";
import { renderMarkdown } from "../markdown/render";
import { GatewaySettings } from "../sessions/GatewaySettings";
import type { CursorStyle, TerminalSettings } from "../terminal/settings";
import {
  CUSTOM_FONT_SUFFIX,
  FONT_FAMILIES,
  NO_RESULTS_TEXT,
  SHORTCUTS,
  TECH_STACK,
  fontDisplayName,
  isSectionId,
  missingFonts,
  visibleSections,
  type SectionId,
} from "./model";

export interface SettingsPageProps {
  settings: TerminalSettings;
  updateSettings: (partial: Partial<TerminalSettings>) => void;
  resetSettings: () => void;
  initialSection?: string;
}

const scrollTo = (id: string) =>
  document.getElementById("settings-" + id)?.scrollIntoView({ behavior: "smooth", block: "start" });

export function SettingsPage({ settings, updateSettings, resetSettings, initialSection }: SettingsPageProps) {
  const [query, setQuery] = useState("");
  const [active, setActive] = useState<SectionId>("appearance");
  const sections = visibleSections(query);

  useEffect(() => {
    if (!isSectionId(initialSection)) return;
    setActive(initialSection);
    const frame = requestAnimationFrame(() => scrollTo(initialSection));
    return () => cancelAnimationFrame(frame);
  }, [initialSection]);

  const go = (id: SectionId) => {
    setActive(id);
    scrollTo(id);
  };

  return (
    <div data-settings-page className="flex h-full w-full flex-col bg-[var(--bg-surface)] text-[var(--text-primary)]">
      <div className="shrink-0 px-6 pt-5 pb-4 border-b border-b-[var(--border-soft)]">
        <div className="relative max-w-xl">
          <Search size={14} className="pointer-events-none absolute top-1/2 left-3 -translate-y-1/2 text-[var(--text-tertiary)]" />
          <input
            type="text"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            placeholder="설정 검색..."
            aria-label="설정 검색"
            className="h-9 w-full rounded-md pr-3 pl-9 text-[13px] outline-none focus:border-[var(--brand-accent)] bg-[var(--bg-input)] text-[var(--text-primary)]"
            style={{ border: "1px solid var(--border-default)" }}
          />
        </div>
      </div>
      <div className="flex min-h-0 flex-1">
        <nav aria-label="설정 섹션" className="shrink-0 overflow-y-auto px-3 py-4 w-[12rem] border-r border-r-[var(--border-soft)]">
          {sections.map((s) => (
            <div key={s.id} className="mb-1">
              <button
                type="button"
                data-section-link={s.id}
                aria-current={active === s.id ? "true" : undefined}
                onClick={() => go(s.id)}
                className="flex h-8 w-full cursor-pointer items-center rounded-md px-3 text-left text-[13px] font-medium transition-colors duration-150 hover:bg-[var(--bg-surface-subtle)]"
                style={active === s.id ? { background: "var(--bg-surface-subtle)", color: "var(--text-brand)" } : { color: "var(--text-secondary)" }}
              >
                {s.title}
              </button>
              {s.subEntries.map((sub) => (
                <button
                  key={sub}
                  type="button"
                  onClick={() => go(s.id)}
                  className="flex h-7 w-full cursor-pointer items-center rounded-md pr-3 pl-7 text-left text-[12px] transition-colors duration-150 hover:bg-[var(--bg-surface-subtle)] text-[var(--text-tertiary)]"
                >
                  {sub}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <div className="min-w-0 flex-1 overflow-y-auto px-8 py-6" data-settings-content>
          {sections.length === 0 ? (
            <p className="pt-10 text-center text-[13px] text-[var(--text-tertiary)]">
              {NO_RESULTS_TEXT}
            </p>
          ) : (
            <div className="flex max-w-2xl flex-col gap-6">
              {sections.map((s) => (
                <section key={s.id} id={"settings-" + s.id} data-settings-section={s.id} className="scroll-mt-4">
                  <h2 className="mb-3 text-[15px] font-semibold">{s.title}</h2>
                  <div className="rounded-lg p-4 bg-[var(--bg-surface-elevated)] border border-[var(--border-soft)]">
                    {s.id === "appearance" && <Appearance settings={settings} updateSettings={updateSettings} />}
                    {s.id === "terminal" && <TerminalSection settings={settings} updateSettings={updateSettings} />}
                    {s.id === "shortcuts" && <Shortcuts />}
                    {s.id === "gateway" && <GatewaySettings />}
                    {s.id === "about" && <AboutSection />}
                  </div>
                </section>
              ))}
            </div>
          )}
        </div>
      </div>
      <div className="flex shrink-0 justify-center py-3 border-t border-t-[var(--border-soft)]">
        <button
          type="button"
          onClick={resetSettings}
          className="h-8 cursor-pointer rounded-md px-4 text-[12px] font-medium transition-colors duration-150 hover:bg-[var(--bg-surface-subtle)] border border-[var(--border-default)] text-[var(--text-secondary)]"
        >
          기본값 복원
        </button>
      </div>
    </div>
  );
}

function Row({ label, children, htmlFor }: { label: string; children: ReactNode; htmlFor?: string }) {
  return (
    <div className="flex items-center justify-between gap-6 py-2.5">
      <label htmlFor={htmlFor} className="shrink-0 text-[13px] text-[var(--text-secondary)]">
        {label}
      </label>
      <div className="flex min-w-0 items-center justify-end gap-2">{children}</div>
    </div>
  );
}

function Choice<T extends string>({ value, options, onChange }: { value: string; options: { value: T; label: string }[]; onChange: (v: T) => void }) {
  return (
    <div className="flex gap-1.5">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
          className="h-8 min-w-16 cursor-pointer rounded-md px-3 text-[12px] font-medium transition-colors duration-150"
          style={
            o.value === value
              ? { background: "var(--action-primary-bg)", color: "var(--action-primary-fg)", border: "1px solid transparent" }
              : { background: "var(--bg-input)", color: "var(--text-secondary)", border: "1px solid var(--border-default)" }
          }
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

type SectionProps = Pick<SettingsPageProps, "settings" | "updateSettings">;

function Appearance({ settings, updateSettings }: SectionProps) {
  return (
    <Row label="테마">
      <Choice
        value={settings.theme}
        options={[
          { value: "dark", label: "Dark" },
          { value: "light", label: "Light" },
        ]}
        onChange={(theme) => updateSettings({ theme })}
      />
    </Row>
  );
}

function SliderRow({
  label,
  id,
  range: [min, max, step],
  value,
  shown,
  onChange,
}: {
  label: string;
  id: string;
  range: [number, number, number];
  value: number;
  shown: string;
  onChange: (v: number) => void;
}) {
  return (
    <Row label={label} htmlFor={id}>
      <input
        id={id}
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => onChange(Number(e.target.value))}
        className="h-1 w-48 cursor-pointer accent-[var(--brand-accent)]"
      />
      <span className="w-16 text-right text-[12px] tabular-nums text-[var(--text-secondary)]">
        {shown}
      </span>
    </Row>
  );
}

function TerminalSection({ settings, updateSettings }: SectionProps) {
  const [missing, setMissing] = useState<Set<string>>(new Set());
  useEffect(() => {
    let gone = false;
    const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
    void (fonts?.ready ?? Promise.resolve()).then(() => {
      if (!gone) setMissing(missingFonts());
    });
    return () => {
      gone = true;
    };
  }, []);
  const family = settings.terminalFontFamily;
  const present = FONT_FAMILIES.filter((f) => !missing.has(f.label));
  const absent = FONT_FAMILIES.filter((f) => missing.has(f.label));
  const custom = !FONT_FAMILIES.some((f) => f.value === family);
  return (
    <div className="flex flex-col">
      <Row label="글꼴" htmlFor="settings-font-family">
        <select
          id="settings-font-family"
          value={family}
          onChange={(e) => updateSettings({ terminalFontFamily: e.target.value })}
          className="h-8 w-56 cursor-pointer rounded-md px-2 text-[13px] outline-none bg-[var(--bg-input)] border border-[var(--border-default)] text-[var(--text-primary)]"
          style={{ fontFamily: family }}
        >
          {present.map((f) => (
            <option key={f.value} value={f.value} style={{ fontFamily: f.value }}>
              {f.label}
            </option>
          ))}
          {absent.length > 0 && (
            <optgroup label="미설치">
              {absent.map((f) => (
                <option key={f.value} value={f.value} disabled style={{ fontFamily: f.value }}>
                  {f.label}
                </option>
              ))}
            </optgroup>
          )}
          {custom && <option value={family}>{fontDisplayName(family) + CUSTOM_FONT_SUFFIX}</option>}
        </select>
      </Row>
      <div
        data-font-preview
        className="mb-2 truncate rounded-md px-3 py-2"
        style={{ fontFamily: family, fontSize: settings.terminalFontSize, background: "var(--terminal-bg, var(--bg-terminal))", color: "var(--terminal-fg, var(--text-primary))" }}
      >
        user@server:~$ ls -la
      </div>
      <SliderRow
        label="글꼴 크기"
        id="settings-font-size"
        range={[8, 32, 1]}
        value={settings.terminalFontSize}
        shown={settings.terminalFontSize + "px"}
        onChange={(terminalFontSize) => updateSettings({ terminalFontSize })}
      />
      <Row label="커서 스타일">
        <Choice<CursorStyle>
          value={settings.cursorStyle}
          options={[
            { value: "block", label: "block" },
            { value: "underline", label: "underline" },
            { value: "bar", label: "bar" },
          ]}
          onChange={(cursorStyle) => updateSettings({ cursorStyle })}
        />
      </Row>
      <Row label="커서 깜빡임">
        <button
          type="button"
          role="switch"
          aria-checked={settings.cursorBlink}
          aria-label="커서 깜빡임 토글"
          onClick={() => updateSettings({ cursorBlink: !settings.cursorBlink })}
          className="relative h-5 w-9 cursor-pointer rounded-full transition-colors duration-150"
          style={{ background: settings.cursorBlink ? "var(--brand-accent)" : "var(--border-strong)" }}
        >
          <span
            className="absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-[left] duration-150"
            style={{ left: settings.cursorBlink ? 18 : 2 }}
          />
        </button>
      </Row>
      <SliderRow
        label="스크롤백 라인"
        id="settings-scrollback"
        range={[100, 100000, 100]}
        value={settings.scrollback}
        shown={settings.scrollback.toLocaleString()}
        onChange={(scrollback) => updateSettings({ scrollback })}
      />
    </div>
  );
}

function Shortcuts() {
  return (
    <div className="flex flex-col" data-shortcut-table>
      {SHORTCUTS.map((s, i) => (
        <div
          key={s.keys}
          data-shortcut-row
          className="flex items-center justify-between py-2 text-[13px]"
          style={i > 0 ? { borderTop: "1px solid var(--border-soft)" } : undefined}
        >
          <span className="text-[var(--text-secondary)]">{s.action}</span>
          <kbd
            className="rounded px-2 py-0.5 text-[11px] bg-[var(--bg-input)] border border-[var(--border-default)] text-[var(--text-primary)]"
            style={{ fontFamily: "var(--font-code, monospace)" }}
          >
            {s.keys}
          </kbd>
        </div>
      ))}
    </div>
  );
}

// The program's version: asked each time the caller shows; "..." until then.
export function useAppVersion(): string {
  const [version, setVersion] = useState("...");
  useEffect(() => {
    let gone = false;
    getAppInfo().then(
      (info) => !gone && setVersion(info.version),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  return version;
}

export const LICENSES_FAILED_TEXT = "라이선스 정보를 불러올 수 없습니다.";

function AboutSection() {
  const version = useAppVersion();
  const [open, setOpen] = useState(false);
  const [html, setHtml] = useState<string | null>(null);
  const asked = useRef(false);
  const [failed, setFailed] = useState(false);
  const load = () => {
    if (asked.current) return setOpen((o) => !o);
    asked.current = true;
    setOpen(true);
    getThirdPartyLicenses().then(
      (text) => setHtml(renderMarkdown(text)),
      () => setFailed(true),
    );
  };
  return (
    <div className="flex flex-col">
      <Row label="버전">
        <span data-about-version className="text-[13px] tabular-nums">
          {version}
        </span>
      </Row>
      <Row label="기술 스택">
        <span className="text-right text-[12px] text-[var(--text-secondary)]">
          {TECH_STACK}
        </span>
      </Row>
      <button
        type="button"
        aria-expanded={open}
        onClick={load}
        className="mt-2 flex h-8 cursor-pointer items-center gap-1.5 self-start rounded-md pr-3 pl-1.5 text-[13px] font-medium transition-colors duration-150 hover:bg-[var(--bg-surface-subtle)]"
      >
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        오픈소스 라이선스
      </button>
      {open && (
        <div
          data-licenses
          className="qv-markdown mt-2 overflow-y-auto rounded-md p-3 max-h-[400px] text-[11px] bg-[var(--bg-surface-subtle)] border border-[var(--border-soft)]"
        >
          {failed ? LICENSES_FAILED_TEXT : html !== null ? <div dangerouslySetInnerHTML={{ __html: html }} /> : null}
        </div>
      )}
    </div>
  );
}
