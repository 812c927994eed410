// The viewer a file opens in, by the extension of its name (the part after
// the last "."; a name without one is its own extension).
import type { FileType } from "../tabs/model";

const TYPES: [FileType, string[]][] = [
  ["markdown", ["md", "mdx"]],
  ["image", ["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico"]],
  ["svg", ["svg"]],
  ["pdf", ["pdf"]],
  [
    "text",
    ["txt", "json", "yaml", "yml", "toml", "xml", "html", "css", "js", "ts", "jsx", "tsx", "py", "rs", "go", "java", "sh", "bash", "zsh",
      "c", "cpp", "h", "hpp", "sql", "graphql", "env", "log", "csv", "conf", "cfg", "ini", "makefile", "dockerfile", "gitignore"],
  ],
];

const BY_EXTENSION = new Map(TYPES.flatMap(([type, exts]) => exts.map((e) => [e, type] as const)));

export function fileTypeForName(name: string): FileType {
  const ext = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  return BY_EXTENSION.get(ext) ?? "binary";
}
