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
  // Red #E53E3E, green and cyan #00A89A and blue #3182CE read 2.9:1 to 4:1 on this
  // background, and yellow #D69E2E 2.3:1; these darker shades of them read 4.8:1 to 5.1:1.
  red: "#D22F2F",
  green: "#00796F",
  yellow: "#946500",
  blue: "#2A6DC4",
  magenta: "#805AD5",
  cyan: "#00788A",
  // White #F5F7FA, and the emulator's bright white #EEEEEC, read 1.04:1 and 1.12:1 as text:
  // slate greys of the hue of #F5F7FA stand for them, bright white the stronger as the other
  // bright colours here are, both apart from the emulator's bright black kept beside them.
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

// The emulator keeps one table for a colour's use as text and as a background, and no
// value reads both ways: on the light background text must be dark, and under the dark
// default text (#1A2233) a bar light, so white #5E6F87 as a bar (SGR 47) left that text at
// 3.10:1 and bright white #52627A (SGR 107) at 2.56:1; in the dark theme black #0B1220
// reads 1.01:1 as text and white #D8E6F3 as a bar under the default text #D8E6F3 1.00:1.
// The emulator draws any text that reads below 4.5:1 on its cell lighter or darker until
// it does; text already at 4.5:1 stays in the table's colour.
export const MINIMUM_CONTRAST = 4.5;
