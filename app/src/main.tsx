import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installTooltips } from "./shell/tooltips";
import "./styles/tokens.css";
import { Workbench } from "./workbench/Workbench";

installTooltips();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Workbench />
  </StrictMode>,
);
