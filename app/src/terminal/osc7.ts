// OSC 7 reports the shell's working directory, usually as a file URL.

const DRIVE = /^[A-Za-z]:/;

// The directory a payload names, or undefined when it names none.
export function parseOsc7(payload: string): string | undefined {
  if (payload.startsWith("file://")) {
    let path: string;
    try {
      path = decodeURIComponent(new URL(payload).pathname);
    } catch {
      return undefined;
    }
    // "/C:/work" is a Windows drive path.
    if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1);
    return path;
  }
  if (payload.startsWith("/") || DRIVE.test(payload)) return payload;
  return undefined;
}
