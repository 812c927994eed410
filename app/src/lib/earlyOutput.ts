// How much of a session's output is kept for its view while the view does not exist
// yet (./ipc keeps it): what the view's scrollback can hold, counted in bytes, its rows
// at EARLY_OUTPUT_ROW_BYTES each (a full row of 80 cells with some colour changes in
// it), and never more than EARLY_OUTPUT_CEILING_BYTES whatever the setting says. The
// back end names the same bounds, and the shell's unit tests check they agree.
export const EARLY_OUTPUT_ROW_BYTES = 256;
export const EARLY_OUTPUT_CEILING_BYTES = 32 << 20;
// The scrollback's default, for a setting that is not a number of rows.
const DEFAULT_ROWS = 5000;

export function earlyOutputBytes(scrollbackRows: unknown): number {
  const rows =
    typeof scrollbackRows === "number" && Number.isFinite(scrollbackRows) && scrollbackRows > 0
      ? Math.floor(scrollbackRows)
      : DEFAULT_ROWS;
  return Math.min(rows * EARLY_OUTPUT_ROW_BYTES, EARLY_OUTPUT_CEILING_BYTES);
}

let limit = earlyOutputBytes(DEFAULT_ROWS);

// The terminal settings tell it their scrollback when they load and when it changes.
export function setEarlyOutputScrollback(rows: unknown): void {
  limit = earlyOutputBytes(rows);
}

export const earlyOutputMaxBytes = (): number => limit;
