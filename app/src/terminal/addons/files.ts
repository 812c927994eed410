// Small helpers for files pasted or dropped on the view.
export function lastPathComponent(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return name || "file";
}

export function subtype(mime: string): string {
  return mime.slice(mime.indexOf("/") + 1) || "png";
}

export async function fileBytes(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}
