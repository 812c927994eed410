// TEMP SHIM - not committed
export interface SerializeHolder { current: (() => string | undefined) | null }
export interface TerminalViewProps { sessionId?: string | null; settings: unknown; active?: boolean; onResize?: (s: { cols: number; rows: number }) => void; externalSearchQuery?: string; serializeRef?: SerializeHolder; initialData?: string; onCwdChange?: (c: string) => void; sessionKind?: "ssh" | "local" }
export function TerminalView(p: TerminalViewProps) { return <div data-shim={p.sessionId ?? ""} className="h-full w-full" />; }
