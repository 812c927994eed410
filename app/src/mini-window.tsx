import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import { MiniWindow } from "./windows/MiniWindow";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <MiniWindow />
  </StrictMode>,
);
