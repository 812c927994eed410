// Sizes, paths and icons of the file explorer and the transfer cards.

const K = 1024;

// Tree sizes: " B", " K", " M", " G".
export function formatEntrySize(bytes: number): string {
  if (bytes < K) return `${bytes} B`;
  if (bytes < K * K) return `${(bytes / K).toFixed(1)} K`;
  if (bytes < K * K * K) return `${(bytes / (K * K)).toFixed(1)} M`;
  return `${(bytes / (K * K * K)).toFixed(1)} G`;
}

// Card sizes: " B", " KB", " MB".
export function formatTransferSize(bytes: number): string {
  if (bytes < K) return `${bytes} B`;
  if (bytes < K * K) return `${(bytes / K).toFixed(1)} KB`;
  return `${(bytes / (K * K)).toFixed(1)} MB`;
}

// An entry of `dir`; "/" is not doubled at the root.
export const childPath = (dir: string, name: string) => (dir === "/" ? "/" + name : `${dir}/${name}`);

// The parent of `cwd`: null when there is none to go to.
export function parentPath(cwd: string): string | null {
  if (cwd === "/" || !cwd.includes("/")) return null;
  const trimmed = cwd.endsWith("/") ? cwd.slice(0, -1) : cwd;
  const cut = trimmed.lastIndexOf("/");
  if (cut < 0) return null;
  return cut === 0 ? "/" : trimmed.slice(0, cut);
}

// The last path component, or the whole path when it has no "/".
export const baseName = (path: string) => (path.includes("/") ? path.slice(path.lastIndexOf("/") + 1) : path);

const CODE = new Set(["ts", "tsx", "js", "jsx", "rs", "py", "go", "java", "c", "cpp", "h", "rb", "sh", "toml", "yaml", "yml", "json"]);
const TEXT = new Set(["md", "txt", "log", "csv", "xml", "html", "css"]);

export type EntryIcon = "link" | "folder-open" | "folder" | "code" | "text" | "file";

export function entryIcon(e: { name: string; is_dir: boolean; is_symlink: boolean }, expanded: boolean): EntryIcon {
  if (e.is_symlink) return "link";
  if (e.is_dir) return expanded ? "folder-open" : "folder";
  const dot = e.name.lastIndexOf(".");
  const ext = dot < 0 ? "" : e.name.slice(dot + 1).toLowerCase();
  if (CODE.has(ext)) return "code";
  if (TEXT.has(ext)) return "text";
  return "file";
}
