import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installTooltips } from "./shell/tooltips";
import "./styles/tokens.css";
import { MiniWindow } from "./windows/MiniWindow";

// The desktop tests' build only: the hook is in place before the first view.
if (__QUORVEL_TEST_HOOK__) await import("./testing/hook");

installTooltips();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MiniWindow />
  </StrictMode>,
);
