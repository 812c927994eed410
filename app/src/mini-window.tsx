import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installTooltips } from "./shell/tooltips";
import "./styles/tokens.css";
import { MiniWindow } from "./windows/MiniWindow";

installTooltips();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MiniWindow />
  </StrictMode>,
);
