// The emulator of each session's terminal view, for text typed on the user's
// behalf from outside the view (an uploaded file's path): it goes through
// the emulator's paste, so bracketed paste applies.
const targets = new Map<string, (text: string) => void>();

export function registerPasteTarget(sessionId: string, paste: (text: string) => void): () => void {
  targets.set(sessionId, paste);
  return () => {
    if (targets.get(sessionId) === paste) targets.delete(sessionId);
  };
}

export const pasteTargetFor = (sessionId: string) => targets.get(sessionId);
