import { describe, expect, it } from "vitest";
import { ExplorerStore, treeRows } from "../../src/files/explorer";
import { baseName, childPath, entryIcon, formatEntrySize, formatTransferSize, parentPath } from "../../src/files/format";
import { transferDetail, transferTitle } from "../../src/files/TransferViews";
import type { TransferEntry } from "../../src/files/transfers";
import type { DirectoryListing, RemoteEntry } from "../../src/lib/ipc";
import { fileTypeForName } from "../../src/viewer/fileType";
import { extensionLabel, zoomLabel } from "../../src/viewer/FileViewer";

describe("sizes", () => {
  it.each([
    [0, "0 B", "0 B"],
    [1023, "1023 B", "1023 B"],
    [1024, "1.0 K", "1.0 KB"],
    [1536, "1.5 K", "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 K", "1024.0 KB"],
    [5 * 1024 * 1024, "5.0 M", "5.0 MB"],
    [3 * 1024 ** 3, "3.0 G", "3072.0 MB"],
  ])("%i bytes: tree %s, card %s", (n, tree, card) => {
    expect(formatEntrySize(n)).toBe(tree);
    expect(formatTransferSize(n)).toBe(card);
  });
});

describe("paths", () => {
  it.each([
    ["/", null],
    ["/home", "/"],
    ["/home/user/", "/home"],
    ["/home/user", "/home"],
    ["~", null],
    ["relative", null],
  ])("up from %j is %j", (from, to) => {
    expect(parentPath(from)).toBe(to);
  });

  it("joins and splits names", () => {
    expect([childPath("/", "etc"), childPath("/home/u", "a b"), baseName("/x/y.txt"), baseName("plain")]).toStrictEqual([
      "/etc",
      "/home/u/a b",
      "y.txt",
      "plain",
    ]);
  });

  it.each([
    [{ name: "l", is_dir: true, is_symlink: true }, false, "link"],
    [{ name: "d", is_dir: true, is_symlink: false }, true, "folder-open"],
    [{ name: "d", is_dir: true, is_symlink: false }, false, "folder"],
    [{ name: "a.TSX", is_dir: false, is_symlink: false }, false, "code"],
    [{ name: "notes.md", is_dir: false, is_symlink: false }, false, "text"],
    [{ name: "archive.tar.gz", is_dir: false, is_symlink: false }, false, "file"],
    [{ name: "Makefile", is_dir: false, is_symlink: false }, false, "file"],
  ])("icon of %j (expanded %s) is %s", (e, expanded, icon) => {
    expect(entryIcon(e, expanded)).toBe(icon);
  });
});

describe("fileTypeForName", () => {
  it.each([
    ["README.md", "markdown"],
    ["NOTES.MD", "markdown"],
    ["page.mdx", "markdown"],
    ["photo.JPEG", "image"],
    ["a.png", "image"],
    ["icon.ico", "image"],
    ["logo.svg", "svg"],
    ["doc.pdf", "pdf"],
    ["main.rs", "text"],
    ["query.graphql", "text"],
    ["Makefile", "text"],
    ["Dockerfile", "text"],
    [".gitignore", "text"],
    [".env", "text"],
    ["backup.tar.gz", "binary"],
    ["LICENSE", "binary"],
    ["a.exe", "binary"],
    ["trailing.", "binary"],
  ])("%s is %s", (name, type) => {
    expect(fileTypeForName(name)).toBe(type);
  });
});

describe("viewer labels", () => {
  it.each([
    ["/a/b.json", "JSON"],
    ["/a/Makefile", "TEXT"],
    ["/a/b.", "TEXT"],
  ])("extension label of %s is %s", (path, label) => {
    expect(extensionLabel(path)).toBe(label);
  });

  it("zooms four steps to 244 %", () => {
    let z = 1;
    for (let i = 0; i < 4; i++) z = Math.min(5, z * 1.25);
    expect([zoomLabel(z, false), zoomLabel(5, false), zoomLabel(2, true)]).toStrictEqual(["244%", "500%", "Fit"]);
  });
});

describe("transfer cards", () => {
  const entry = (patch: Partial<TransferEntry>): TransferEntry => ({
    id: "t",
    sessionId: "s",
    filename: "a.bin",
    bytesSent: 0,
    totalBytes: 0,
    percentage: 0,
    status: "uploading",
    ...patch,
  });
  it.each([
    [entry({ percentage: 42.6, bytesSent: 1536, totalBytes: 1023 * 1024 }), "a.bin", "43% • 1.5 KB / 1023.0 KB"],
    [entry({ percentage: 7 }), "a.bin", "7%"],
    [entry({ status: "downloading" }), "a.bin", "다운로드 중..."],
    [entry({ status: "completed" }), "✓ a.bin", null],
    [entry({ status: "failed" }), "✗ a.bin", null],
  ])("%j", (t, title, detail) => {
    expect(transferTitle(t)).toBe(title);
    if (detail !== null) expect(transferDetail(t)).toBe(detail);
  });
});

describe("explorer state", () => {
  const file = (name: string): RemoteEntry => ({ name, is_dir: false, is_symlink: false, size: 1, permissions: "", owner: "", group: "", modified: "", symlink_target: null });
  const dir = (name: string): RemoteEntry => ({ ...file(name), is_dir: true });

  // A lister whose answers the test releases in any order.
  function lister() {
    const asked: { path: string; answer: (l: DirectoryListing) => void; fail: (e: string) => void }[] = [];
    const list = (_s: string, path: string) =>
      new Promise<DirectoryListing>((answer, fail) => asked.push({ path, answer, fail }));
    return { asked, list };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it("a file written from the page lists its folder again when the tree shows it, keeping what is expanded", async () => {
    const l = lister();
    const st = new ExplorerStore(l.list, "s1");
    l.asked[0].answer({ resolved_path: "/home/u", entries: [dir("src"), { ...file("a.txt"), size: 6 }] });
    await flush();
    l.asked[1].answer({ resolved_path: "/home/u", entries: [dir("src"), { ...file("a.txt"), size: 6 }] });
    st.toggleDir("/home/u/src");
    l.asked[2].answer({ resolved_path: "/home/u/src", entries: [{ ...file("main.ts"), size: 1 }] });
    await flush();
    const sizes = () => treeRows(st.get(), childPath).map((r) => `${r.path} ${r.entry.size}`);
    // Another session's file, and files in folders the tree does not show, ask nothing.
    st.written("s2", "/home/u/a.txt");
    st.written("s1", "/etc/hosts");
    st.written("s1", "/home/u/other/x.txt");
    expect(l.asked).toHaveLength(3);
    st.written("s1", "/home/u/a.txt");
    st.written("s1", "/home/u/src/main.ts");
    expect(l.asked.slice(3).map((a) => a.path)).toStrictEqual(["/home/u", "/home/u/src"]);
    l.asked[3].answer({ resolved_path: "/home/u", entries: [dir("src"), { ...file("a.txt"), size: 23 }] });
    l.asked[4].answer({ resolved_path: "/home/u/src", entries: [{ ...file("main.ts"), size: 40 }] });
    await flush();
    expect(sizes()).toStrictEqual(["/home/u/src 1", "/home/u/src/main.ts 40", "/home/u/a.txt 23"]);
    expect(st.get().expanded).toStrictEqual(new Set(["/home/u/src"]));
  });

  it("takes the resolved path, applies only the latest answer and filters hidden names at every level", async () => {
    const l = lister();
    const st = new ExplorerStore(l.list, "s1");
    expect(l.asked.map((a) => a.path)).toStrictEqual(["~"]);
    l.asked[0].answer({ resolved_path: "/home/u", entries: [dir("src"), file(".env")] });
    await flush();
    expect(st.get().cwd).toBe("/home/u");
    l.asked[1].answer({ resolved_path: "/home/u", entries: [dir("src"), file(".env"), file("a.txt")] });
    await flush();

    st.toggleDir("/home/u/src");
    l.asked[2].answer({ resolved_path: "/home/u/src", entries: [file(".git"), file("main.ts")] });
    await flush();
    const names = () => treeRows(st.get(), childPath).map((r) => r.path);
    expect(names()).toStrictEqual(["/home/u/src", "/home/u/src/main.ts", "/home/u/a.txt"]);
    st.toggleHidden();
    expect(names()).toStrictEqual(["/home/u/src", "/home/u/src/.git", "/home/u/src/main.ts", "/home/u/.env", "/home/u/a.txt"]);
    expect(l.asked).toHaveLength(3);

    st.navigate("/slow");
    st.navigate("/fast");
    const [slow, fast] = l.asked.slice(3);
    fast.answer({ resolved_path: "/fast", entries: [file("f")] });
    await flush();
    slow.answer({ resolved_path: "/slow", entries: [file("s")] });
    await flush();
    expect([st.get().cwd, st.get().entries.map((e) => e.name)]).toStrictEqual(["/fast", ["f"]]);
  });

  it("a failed listing shows its text; refresh keeps the entries; a new session starts at ~", async () => {
    const l = lister();
    const st = new ExplorerStore(l.list, "s1");
    l.asked[0].answer({ resolved_path: "~", entries: [file("a")] });
    await flush();
    st.refresh();
    l.asked[1].fail("권한 거부");
    await flush();
    expect([st.get().error, st.get().entries.length]).toStrictEqual(["권한 거부", 1]);
    st.navigate("/x");
    l.asked[2].fail("없음");
    await flush();
    expect([st.get().error, st.get().entries.length]).toStrictEqual(["없음", 0]);
    st.setSession("s2");
    expect([st.get().cwd, st.get().error, l.asked.at(-1)!.path]).toStrictEqual(["~", null, "~"]);
  });

  it("follows the terminal's directory once per new path", () => {
    const l = lister();
    const st = new ExplorerStore(l.list, "s1");
    st.follow("/tmp");
    st.follow("/tmp");
    st.follow("");
    expect(l.asked.map((a) => a.path)).toStrictEqual(["~", "/tmp"]);
  });
});
