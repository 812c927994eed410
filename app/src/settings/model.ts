// What the settings page lists: its sections with their search keywords, the
// terminal fonts it offers and the shortcut table it shows.

export type SectionId = "appearance" | "terminal" | "shortcuts" | "gateway" | "about";

export interface SettingsSection {
  id: SectionId;
  title: string;
  subEntries: string[];
  keywords: string[];
}

export const SECTIONS: readonly SettingsSection[] = [
  { id: "appearance", title: "외관", subEntries: ["테마"], keywords: ["외관", "테마", "다크", "라이트", "theme", "appearance"] },
  {
    id: "terminal",
    title: "터미널",
    subEntries: ["글꼴", "커서", "스크롤백"],
    keywords: ["터미널", "폰트", "커서", "scrollback", "font", "terminal", "cursor", "글꼴"],
  },
  { id: "shortcuts", title: "단축키", subEntries: [], keywords: ["단축키", "키보드", "shortcut", "keyboard", "hotkey"] },
  { id: "gateway", title: "게이트웨이", subEntries: [], keywords: ["게이트웨이", "gateway", "프록시", "점프", "bastion", "터널"] },
  { id: "about", title: "정보", subEntries: [], keywords: ["정보", "버전", "about", "version"] },
];

export const NO_RESULTS_TEXT = "검색 결과가 없습니다.";

// Empty or blank: every section. Otherwise a section whose keyword contains the
// lower-cased query (blanks kept).
export function visibleSections(query: string): SettingsSection[] {
  if (query.trim() === "") return [...SECTIONS];
  const q = query.toLowerCase();
  return SECTIONS.filter((s) => s.keywords.some((k) => k.toLowerCase().includes(q)));
}

export const isSectionId = (id: string | undefined): id is SectionId => SECTIONS.some((s) => s.id === id);

export interface FontChoice {
  label: string;
  value: string;
}

export const FONT_FAMILIES: readonly FontChoice[] = [
  "JetBrains Mono",
  "D2Coding",
  "Cascadia Mono",
  "Fira Code",
  "Source Code Pro",
  "IBM Plex Mono",
  "Consolas",
  "Courier New",
  "Menlo",
  "Monaco",
].map((label) => ({ label, value: `'${label}', monospace` }));

export const CUSTOM_FONT_SUFFIX = " (사용자 지정)";

// The listed label for a listed value; else the first family, unquoted.
export function fontDisplayName(value: string): string {
  const listed = FONT_FAMILIES.find((f) => f.value === value);
  if (listed) return listed.label;
  const first = value.split(",")[0].trim().replace(/['"]/g, "");
  return first || value;
}

const SAMPLE = "mmmmmmmmll0O1iI가나다";
const GENERICS = ["monospace", "sans-serif", "serif"];

// Labels of the listed families that the page cannot draw: a family is present
// when, against some generic family, the sample measures differently.
export function missingFonts(makeCanvas: () => HTMLCanvasElement = () => document.createElement("canvas")): Set<string> {
  const missing = new Set<string>();
  for (const f of FONT_FAMILIES) {
    const ctx = makeCanvas().getContext("2d");
    if (!ctx) {
      missing.add(f.label);
      continue;
    }
    const present = GENERICS.some((g) => {
      ctx.font = `72px ${g}`;
      const base = ctx.measureText(SAMPLE).width;
      ctx.font = `72px '${f.label}', ${g}`;
      return ctx.measureText(SAMPLE).width !== base;
    });
    if (!present) missing.add(f.label);
  }
  return missing;
}

export interface Shortcut {
  keys: string;
  action: string;
}

export const SHORTCUTS: readonly Shortcut[] = [
  { keys: "Ctrl+Shift+P", action: "명령 팔레트" },
  { keys: "Ctrl+Shift+E", action: "프로필 관리" },
  { keys: "Ctrl+Shift+N", action: "새 연결" },
  { keys: "Ctrl+W", action: "탭 닫기" },
  { keys: "Ctrl+Tab", action: "다음 탭" },
  { keys: "Ctrl+Shift+Tab", action: "이전 탭" },
  { keys: "Ctrl+B", action: "좌측 사이드바 토글" },
  { keys: "Ctrl+Alt+B", action: "우측 사이드바 토글" },
  { keys: "Ctrl+F", action: "터미널 검색" },
  { keys: "Ctrl+Shift+D", action: "파일 다운로드" },
  { keys: "Ctrl+Shift+S", action: "스크린샷" },
  { keys: "Ctrl+\\", action: "터미널 분할" },
  { keys: "Ctrl+,", action: "설정 열기" },
];

export const TECH_STACK = "C++20 · GTK 3 · WebKitGTK · React · TypeScript · xterm.js";
