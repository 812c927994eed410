// Files this page has written on a session's host (a viewer's save), for the explorer,
// whose listing of them would otherwise keep their old size.
export type WrittenListener = (sessionId: string, path: string) => void;

const listeners = new Set<WrittenListener>();

export function noteFileWritten(sessionId: string, path: string) {
  for (const l of [...listeners]) l(sessionId, path);
}

export function onFileWritten(listener: WrittenListener): () => void {
  const own: WrittenListener = (s, p) => listener(s, p);
  listeners.add(own);
  return () => void listeners.delete(own);
}
