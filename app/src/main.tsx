import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import { Frame } from "./shell/Frame";
import { logSavedLayout } from "./shell/startup";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Frame />
  </StrictMode>,
);

void logSavedLayout();
