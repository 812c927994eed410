// Test-only page: one TerminalView on a local shell session, with hooks the
// browser tests read. Built by the test set-up only, never shipped.
import { StrictMode, useEffect, useLayoutEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import "../../src/styles/tokens.css";
import { createLocalSession, keepSessionOutput } from "../../src/lib/ipc";
import { keys, useKeysOwner } from "../../src/lib/keys";
import { useStore } from "../../src/lib/store";
import { TerminalSettingsStore } from "../../src/terminal/settings";
import { TerminalView, type SerializeHolder, type TerminalSize } from "../../src/terminal/TerminalView";

const params = new URLSearchParams(location.search);
const store = new TerminalSettingsStore();
// A scrollback of the test's own, in place before the shell's first output comes.
if (params.has("scrollback")) store.updateSettings({ scrollback: Number(params.get("scrollback")) });
const serialize: SerializeHolder = { current: null };

interface Probe {
  sessionId?: string;
  error?: string;
  cwds: string[];
  sizes: TerminalSize[];
  setActive(a: boolean): void;
  setSearch(q: string): void;
  store: TerminalSettingsStore;
  serialize: SerializeHolder;
}
const probe: Probe = {
  cwds: [],
  sizes: [],
  setActive: () => {},
  setSearch: () => {},
  store,
  serialize,
};
(window as unknown as { __termTest: Probe }).__termTest = probe;

// One shell a page load, made outside React: the tests' build runs React's development
// checks, whose strict mode runs effects twice, and a second shell would take the view
// over from the first. Its output before the view listens is kept for the view, as the
// page's session store has it kept.
keepSessionOutput();
const created = createLocalSession({ cols: 80, rows: 24, shell_path: params.get("shell") ?? undefined });
created.then(
  (id) => (probe.sessionId = id),
  (e) => (probe.error = String(e)),
);

function App() {
  const settings = useStore(store);
  const [sessionId, setSessionId] = useState<string>();
  const [active, setActive] = useState(true);
  const [search, setSearch] = useState<string>();
  // The page's one terminal is the one in front, while it is shown.
  useKeysOwner();
  useLayoutEffect(() => keys.setFront(active ? (sessionId ?? null) : null), [active, sessionId]);
  probe.setActive = setActive;
  probe.setSearch = setSearch;
  useEffect(() => {
    created.then(setSessionId, () => {});
  }, []);
  return (
    <div style={{ position: "absolute", inset: 0, display: active ? "block" : "none" }}>
      <TerminalView
        sessionId={sessionId}
        settings={settings}
        active={active}
        sessionKind="local"
        serializeRef={serialize}
        externalSearchQuery={search}
        onResize={(s) => probe.sizes.push(s)}
        onCwdChange={(c) => probe.cwds.push(c)}
      />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
