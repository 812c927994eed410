// The terminal's font, loaded before the renderer draws with it.
export const FONT_SAMPLE = "가나다0O1l";

export function firstFontFamily(list: string): string {
  return list.split(",")[0].trim().replace(/^['"]|['"]$/g, "");
}

// Ends once the list's first family can draw the sample, or once loading it has
// failed; at once when it already can.
export async function whenFontReady(familyList: string) {
  const family = firstFontFamily(familyList);
  if (!family || !document.fonts) return;
  const font = `16px "${family}"`;
  try {
    if (document.fonts.check(font, FONT_SAMPLE)) return;
    await document.fonts.load(font, FONT_SAMPLE);
  } catch {
    // font loading failures are ignored
  }
}
