// TEMP SHIM - not committed
export type TerminalSettings = Record<string, unknown>;
export class TerminalSettingsStore { settings: TerminalSettings = { theme: "dark" }; subscribe = (_l: () => void) => () => {}; updateSettings = (_p: Partial<TerminalSettings>) => {}; resetSettings = () => {}; constructor() { try { const t = JSON.parse(localStorage.getItem("quorvel-settings") ?? "{}"); if (t.theme) document.documentElement.setAttribute("data-theme", t.theme); } catch {} } }
