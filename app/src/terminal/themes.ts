// The emulator's colours for each page theme. The dark theme's bright colours stay
// the emulator's own; those are pastels meant for a dark background (about 1.5:1 on
// white), so the light theme has its own, readable on its background.
import type { ITheme } from "@xterm/xterm";

const DARK: ITheme = {
  background: "#09111B",
  foreground: "#D8E6F3",
  cursor: "#5CEAD9",
  selectionBackground: "rgba(151, 199, 235, 0.28)",
  black: "#0B1220",
  red: "#F07C7C",
  green: "#00C4B4",
  yellow: "#E6B34A",
  blue: "#6FA8D6",
  magenta: "#C792EA",
  cyan: "#5CEAD9",
  white: "#D8E6F3",
};

const LIGHT: ITheme = {
  background: "#FAFBFC",
  foreground: "#1A2233",
  cursor: "#00A89A",
  selectionBackground: "rgba(66, 133, 244, 0.2)",
  black: "#1A2233",
  // The design's red, green, cyan and blue (#E53E3E, #00A89A for both, #3182CE) read
  // 2.9:1 to 4:1 on this background, and its yellow #D69E2E 2.3:1; these darker shades
  // of them read 4.8:1 to 5.1:1.
  red: "#D22F2F",
  green: "#00796F",
  yellow: "#946500",
  blue: "#2A6DC4",
  magenta: "#805AD5",
  cyan: "#00788A",
  // The design's #F5F7FA, and the emulator's bright white #EEEEEC, read 1.04:1 and 1.12:1:
  // slate greys of its hue stand for them, bright white the stronger as the other bright
  // colours here are, both apart from the emulator's bright black kept beside them.
  white: "#5E6F87",
  brightBlack: "#555753",
  brightRed: "#C53030",
  brightGreen: "#276749",
  brightYellow: "#975A16",
  brightBlue: "#2B6CB0",
  brightMagenta: "#6B46C1",
  brightCyan: "#0E7490",
  brightWhite: "#52627A",
};

export function terminalTheme(theme: string): ITheme {
  return theme === "light" ? { ...LIGHT } : { ...DARK };
}
