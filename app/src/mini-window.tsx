import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import { MiniFrame } from "./shell/MiniFrame";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MiniFrame />
  </StrictMode>,
);
