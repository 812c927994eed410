// Back-end failures arrive as plain strings; anything else is shown as text.
export function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
