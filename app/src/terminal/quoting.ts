// Text typed into a shell on the user's behalf: every name is one word to
// the shell, whatever it holds.

// POSIX single quotes: nothing inside is special except the quote itself.
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// C0 controls and DEL act on the tty and line editor the moment they arrive,
// even inside quotes.
export function hasControlCharacter(text: string): boolean {
  return /[\u0000-\u001f\u007f]/.test(text);
}

// The notice for names that are refused rather than typed.
export const DROP_REFUSED = "제어 문자가 들어 있는 파일 이름은 입력하지 않습니다: ";

export type DropLine = { ok: true; text: string } | { ok: false; refused: string[] };

// One line of quoted names separated by blanks (no line end), or the names
// that were refused.
export function dropLine(names: readonly string[]): DropLine {
  const refused = names.filter(hasControlCharacter);
  if (refused.length > 0) return { ok: false, refused };
  return { ok: true, text: names.map(shellQuote).join(" ") };
}
