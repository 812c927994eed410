// The file explorer, transfers and file viewer in Chromium against the real
// back end and a real sshd: listings, uploads by picker and drop, downloads,
// and text, Markdown, SVG, image and binary files in viewer tabs.
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it, onTestFinished } from "vitest";
import { dropLine } from "../../src/terminal/quoting";
import { saveScreenshot, type BoundPage } from "../support/browser";
import { usePageHarness } from "../support/page-harness";
import { Sshd, connectThroughDialog, sshdUnavailable, testAccountHome } from "../support/sshd";

const skip = sshdUnavailable();
let HOME: string; // the test account's, made before anything is put there
let sshd: Sshd;
let bound: BoundPage;
let page: Page;
let dir: string; // this file's own folder in the test user's home
let opened: string; // what the stand-in browser opener was given
let slowPath = "";
// The file whose completion waits until the page has shown its card's progress: a fast
// host writes every progress event and the completion at once, and the page may then
// paint the finished card alone.
let completionAfterProgress = "";
let bin: string; // the stand-in opener's folder, first on the host's PATH
let uploadsEnded = 0; // uploads the host reported completed or failed

// A PNG of w×h opaque pixels.
function png(w: number, h: number): Buffer {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b: Buffer) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set([x * 20, y * 20, 160], y * (w * 3 + 1) + 1 + x * 3);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const svg = (width: number) => `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="20"><rect width="100%" height="100%" fill="#0c8"/></svg>`;
const README = "# 제목\n\n본문 **굵게**\n\n- [나쁜 링크](javascript:alert(1))\n- [좋은 링크](https://example.com/doc)\n";

function own(path: string) {
  const { uid, gid } = statSync(HOME);
  chownSync(path, uid, gid);
}

function put(name: string, data: string | Buffer) {
  writeFileSync(join(dir, name), data);
  own(join(dir, name));
}

beforeAll(async () => {
  if (skip) return;
  HOME = testAccountHome();
  dir = mkdtempSync(join(HOME, "files-page-"));
  chmodSync(dir, 0o755);
  own(dir);
  mkdirSync(join(dir, "sub"));
  own(join(dir, "sub"));
  put("sub/inner.txt", "inner\n");
  put(".hidden", "h\n");
  put("visible.txt", "보이는 파일\n");
  put("six.txt", "abcde\n");
  put("README.md", README);
  put("big.log", Buffer.alloc(11 * 1024 * 1024, 0x61));
  put("data.bin", Buffer.from([0, 1, 2, 255, 0, 7]));
  put("fake.txt", Buffer.from([0, 0, 0, 0xff, 0xfe, 0, 1]));
  put("image.png", png(40, 30));
  put("pic.svg", svg(40));
  put("doc.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");

  // A stand-in browser opener that records what it is asked to open.
  bin = mkdtempSync(join(tmpdir(), "quorvel-opener-"));
  opened = join(bin, "opened");
  for (const name of ["xdg-open", "gio"]) {
    writeFileSync(join(bin, name), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${opened}'; done\n`);
    chmodSync(join(bin, name), 0o755);
  }
  sshd = await Sshd.start();
}, 60_000);

// Registered before the harness: sshd stops and the folder goes after the host has stopped.
afterAll(() => {
  sshd?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const h = usePageHarness({ skip: !!skip, host: () => ({ env: { PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}` } }) });

beforeAll(async () => {
  if (skip) return;
  bound = await h.open({
    viewport: { width: 1280, height: 800 },
    delayReply: (cmd, args) => (cmd === "list_directory" && args.path === slowPath ? 1500 : 0),
    holdEvent: (event, payload) => {
      if (event !== "transfer:completed" || (payload as { filename?: string }).filename !== completionAfterProgress) return undefined;
      completionAfterProgress = "";
      return page.waitForFunction(() => (window as unknown as { __cards: string[] }).__cards.some((c) => /^uploading\|.*\|\d+% • /.test(c)));
    },
  });
  page = bound.page;
  h.host.onLines((l) => {
    if (l.kind === "event" && (l.event === "transfer:completed" || l.event === "transfer:failed")) uploadsEnded++;
  });
  await connectThroughDialog(page, sshd.port);
  await page.waitForSelector("[data-tab]", { timeout: 30_000 });
}, 90_000);

const cwdText = () => page.locator("[data-explorer-cwd]").textContent();
const rowNames = () => page.locator("[data-entry]").evaluateAll((els) => els.map((e) => e.getAttribute("data-entry")));
const listings = () => bound.calls.filter((c) => c.cmd === "list_directory").map((c) => c.args.path);
const row = (name: string) => page.locator(`[data-entry="${dir}/${name}"]`);

// Everything the page has sent to the session as input, keys and typed paths alike.
const sentInput = () =>
  bound.calls
    .filter((c) => c.cmd === "session_write")
    .map((c) => Buffer.from(c.args.data as number[]).toString("utf8"))
    .join("");
// The uploaded file's path as the page types it at the prompt.
function typedPath(path: string): string {
  const line = dropLine([path]);
  if (!line.ok) throw new Error(`the page types no path for ${path}`);
  return line.text;
}

async function typeInTerminal(text: string) {
  await page.locator("[data-terminal] .xterm").first().click();
  await page.keyboard.type(text);
}

// Records every state and detail text the transfer cards show.
async function watchCards() {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __cards: string[] }).__cards = seen;
    const note = () => {
      for (const c of Array.from(document.querySelectorAll("[data-transfer]"))) {
        const s = `${c.getAttribute("data-transfer")}|${c.querySelector("[data-transfer-title]")?.textContent ?? ""}|${c.querySelector("[data-transfer-detail]")?.textContent ?? ""}`;
        if (seen.at(-1) !== s) seen.push(s);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}
const cards = () => page.evaluate(() => (window as unknown as { __cards: string[] }).__cards);

describe.skipIf(skip)("file explorer and transfers", { timeout: 90_000 }, () => {
  // Nothing a test started reaches the next one: each upload has ended and its path has
  // reached the page's terminal (a late one would be typed into the next test's line),
  // then the half-typed line is dropped.
  afterEach(async () => {
    const started = bound.calls.filter((c) => c.cmd === "upload_data").length;
    await expect.poll(() => uploadsEnded, { timeout: 25_000 }).toBeGreaterThanOrEqual(started);
    await bound.settle();
    await page.locator("[data-terminal] .xterm").first().click();
    await page.keyboard.press("Control+C");
  });

  it("lists ~ first, then the home directory under its real path", async () => {
    await page.getByRole("button", { name: "파일 탐색기" }).click();
    await expect.poll(cwdText).toBe(HOME);
    expect(listings().slice(0, 2)).toStrictEqual(["~", HOME]);
  });

  it("follows the terminal's directory and toggles hidden files without a new listing", async () => {
    await typeInTerminal(`printf '\\033]7;file://h${dir}\\007'\n`);
    await expect.poll(cwdText).toBe(dir);
    await expect.poll(rowNames).toContain(`${dir}/visible.txt`);
    const before = listings().length;
    expect(await rowNames()).not.toContain(`${dir}/.hidden`);
    await page.getByRole("button", { name: "숨김 파일 표시" }).click();
    expect(await rowNames()).toContain(`${dir}/.hidden`);
    await page.getByRole("button", { name: "숨김 파일 숨기기" }).click();
    expect(await rowNames()).not.toContain(`${dir}/.hidden`);
    expect(listings().length).toBe(before);
    await saveScreenshot(page, "explorer-dark");
  });

  it("of two quick navigations only the later is applied", async () => {
    slowPath = `${dir}/sub`;
    onTestFinished(() => {
      slowPath = "";
    });
    const asked = listings().length;
    await row("sub").dblclick();
    await page.getByRole("button", { name: "상위 디렉토리" }).click();
    await expect.poll(() => listings().length).toBeGreaterThanOrEqual(asked + 2);
    // Every listing has been answered, the held one for sub last, and the page has it.
    await expect.poll(() => bound.log.filter((l) => l === "←list_directory").length).toBe(listings().length);
    await bound.settle();
    expect(await cwdText()).toBe(dir);
    expect(await rowNames()).toContain(`${dir}/visible.txt`);
    expect(await rowNames()).not.toContain(`${dir}/sub/inner.txt`);
  });

  it("uploads two picked files byte for byte, shows their cards and types their quoted paths", async () => {
    const local = mkdtempSync(join(tmpdir(), "quorvel-upload-"));
    const one = randomBytes(1024 * 1024);
    const two = randomBytes(1500);
    writeFileSync(join(local, "one.bin"), one);
    writeFileSync(join(local, "two it's.txt"), two);
    await watchCards();
    completionAfterProgress = "one.bin";
    await typeInTerminal("printf '<%s>\\n' ");
    await page.locator("[data-upload-input]").setInputFiles([join(local, "one.bin"), join(local, "two it's.txt")]);
    await expect.poll(() => page.locator("[data-upload-line]").count()).toBe(2);
    await expect
      .poll(() => page.locator("[data-upload-line]").evaluateAll((els) => els.map((e) => e.getAttribute("data-upload-line") + " " + e.textContent)), {
        timeout: 30_000,
      })
      .toStrictEqual(["done ✓one.bin", "done ✓two it's.txt"]);
    // The command answers once the transfer is queued; the card tells when it is done.
    await expect.poll(async () => (await cards()).some((c) => c.startsWith("completed|✓ two it's.txt")), { timeout: 30_000 }).toBe(true);
    expect(readFileSync(join(dir, "two it's.txt")).equals(two)).toBe(true);
    const seen = await cards();
    expect(seen.some((c) => /^uploading\|.*\|\d+% • /.test(c))).toBe(true);
    expect(seen.some((c) => c.startsWith("completed|✓ one.bin"))).toBe(true);
    expect(readFileSync(join(dir, "one.bin")).equals(one)).toBe(true);
    await saveScreenshot(page, "transfers-dark");
    // The explorer lists the new files; the prompt holds both paths as single words.
    await expect.poll(rowNames).toContain(`${dir}/two it's.txt`);
    await expect.poll(sentInput).toContain(`${typedPath(`${dir}/one.bin`)} `);
    await expect.poll(sentInput).toContain(`${typedPath(`${dir}/two it's.txt`)} `);
    await typeInTerminal(`> ${dir}/typed-1\n`);
    await expect.poll(() => existsSync(join(dir, "typed-1")) && readFileSync(join(dir, "typed-1"), "utf8")).toBe(
      `<${dir}/one.bin>\n<${dir}/two it's.txt>\n`,
    );
    // The cards leave after 3 s.
    await expect.poll(() => page.locator("[data-transfer]").count(), { timeout: 8000 }).toBe(0);
  });

  it("a dropped file named a b;$(touch x) arrives under its name and runs nothing", async () => {
    const name = "a b;$(touch x)";
    const before = sentInput().length;
    // The shell stands in a folder of this test's own, so a name that ran would leave its x there
    // and nothing else on the machine can put one there.
    const cwd = join(dir, "drop-cwd");
    mkdirSync(cwd);
    own(cwd);
    await typeInTerminal(`cd ${cwd} && printf '<%s>\\n' `);
    await page.locator("[data-upload]").evaluate((el, n) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new TextEncoder().encode("dropped\n")], n));
      el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, name);
    await expect.poll(() => existsSync(join(dir, name)), { timeout: 20_000 }).toBe(true);
    await expect.poll(() => readFileSync(join(dir, name), "utf8")).toBe("dropped\n");
    // The path is typed when the page hears the transfer completed, after the file is whole.
    await expect.poll(() => sentInput().slice(before)).toContain(`${typedPath(`${dir}/${name}`)} `);
    await typeInTerminal(`> ${dir}/typed-2\n`);
    await expect.poll(() => existsSync(join(dir, "typed-2")) && readFileSync(join(dir, "typed-2"), "utf8")).toBe(`<${dir}/${name}>\n`);
    for (const d of [cwd, dir]) expect(existsSync(join(d, "x")), d).toBe(false);
  });

  it("a context-menu download lands in Downloads and its card finishes", async () => {
    mkdirSync(join(h.host.home, "Downloads"), { recursive: true });
    await watchCards();
    await row("visible.txt").click({ button: "right" });
    expect(await page.locator("[data-explorer-menu] [role=menuitem]").allTextContents()).toStrictEqual(["뷰어에서 열기", "다운로드", "경로 복사"]);
    await page.getByRole("menuitem", { name: "다운로드" }).click();
    const target = join(h.host.home, "Downloads", "visible.txt");
    await expect.poll(async () => [existsSync(target) && readFileSync(target, "utf8"), await cards()], { timeout: 20_000 }).toStrictEqual(["보이는 파일\n", expect.anything()]);
    await expect.poll(async () => (await cards()).some((c) => c.startsWith("completed|✓ visible.txt"))).toBe(true);
    // Never stuck at "다운로드 중...", then gone.
    await expect.poll(() => page.locator('[data-transfer="downloading"]').count()).toBe(0);
    await expect.poll(() => page.locator("[data-transfer]").count(), { timeout: 8000 }).toBe(0);
  });
});

const viewer = (name: string) => page.locator(`[data-viewer="${dir}/${name}"]`);

async function openInViewer(name: string) {
  await row(name).click({ button: "right" });
  await page.getByRole("menuitem", { name: "뷰어에서 열기" }).click();
  await expect.poll(() => viewer(name).isVisible()).toBe(true);
}

describe.skipIf(skip)("file viewer", { timeout: 90_000 }, () => {
  it("edits a README.md and saves it with Ctrl+S", async () => {
    await row("README.md").dblclick();
    const area = viewer("README.md").locator("[data-editor]");
    await expect.poll(() => area.inputValue()).toBe(README);
    await area.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("추가된 줄");
    await expect.poll(() => page.locator("[data-tab]", { hasText: "README.md" }).getAttribute("data-dirty")).toBe("true");
    await page.keyboard.press("Control+s");
    await expect.poll(() => readFileSync(join(dir, "README.md"), "utf8")).toBe(README + "추가된 줄");
    await expect.poll(() => page.locator("[data-tab]", { hasText: "README.md" }).getAttribute("data-dirty")).not.toBe("true");
    await saveScreenshot(page, "viewer-markdown-dark");
  });

  it("a save from the viewer shows the file's new size in the tree", async () => {
    const size = row("six.txt").locator("[data-entry-size]");
    await expect.poll(() => size.textContent()).toBe("6 B");
    await row("six.txt").dblclick();
    const area = viewer("six.txt").locator("[data-editor]");
    await expect.poll(() => area.inputValue()).toBe("abcde\n");
    await area.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("seventeen more ch");
    await page.keyboard.press("Control+s");
    await expect.poll(() => statSync(join(dir, "six.txt")).size).toBe(23);
    await expect.poll(() => size.textContent()).toBe("23 B");
  });

  it("an upload from the explorer beside a file's viewer types its path at that session's prompt", async () => {
    const local = mkdtempSync(join(tmpdir(), "quorvel-upload-"));
    writeFileSync(join(local, "beside.txt"), "beside\n");
    // A line begun at the prompt, then a file of the session in front of its terminal.
    await page.locator("[data-tab]").first().click();
    await typeInTerminal("printf '<%s>\\n' ");
    await row("six.txt").dblclick();
    await expect.poll(() => viewer("six.txt").isVisible()).toBe(true);
    const before = sentInput().length;
    await page.locator("[data-upload-input]").setInputFiles([join(local, "beside.txt")]);
    await expect.poll(() => existsSync(join(dir, "beside.txt")) && readFileSync(join(dir, "beside.txt"), "utf8"), { timeout: 20_000 }).toBe("beside\n");
    await expect.poll(() => sentInput().slice(before)).toBe(`${typedPath(`${dir}/beside.txt`)} `);
    await page.locator("[data-tab]").first().click();
    await typeInTerminal(`> ${dir}/typed-3\n`);
    await expect.poll(() => existsSync(join(dir, "typed-3")) && readFileSync(join(dir, "typed-3"), "utf8")).toBe(`<${dir}/beside.txt>\n`);
    rmSync(local, { recursive: true, force: true });
  });

  it("Ctrl+Shift+S with the viewer visible saves too, and opens no screenshot menu", async () => {
    const tab = page.locator("[data-tab]", { hasText: "README.md" });
    await tab.click();
    const area = viewer("README.md").locator("[data-editor]");
    await area.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("!");
    await expect.poll(() => tab.getAttribute("data-dirty")).toBe("true");
    await page.keyboard.press("Control+Shift+S");
    await expect.poll(() => readFileSync(join(dir, "README.md"), "utf8")).toBe(README + "추가된 줄!");
    await expect.poll(() => tab.getAttribute("data-dirty")).not.toBe("true");
    expect(await page.getByRole("menu", { name: "스크린샷" }).count()).toBe(0);
  });

  it("a Markdown preview's javascript: link is inert and an https: link goes to the opener", async () => {
    const preview = viewer("README.md").locator("[data-markdown-preview]");
    const url = page.url();
    await preview.getByText("나쁜 링크").click();
    await preview.getByText("좋은 링크").click();
    await expect.poll(() => existsSync(opened) && readFileSync(opened, "utf8"), { timeout: 10_000 }).toBe("https://example.com/doc\n");
    expect(bound.calls.filter((c) => c.cmd === "open_in_browser").map((c) => c.args.url)).toStrictEqual(["https://example.com/doc"]);
    expect(page.url()).toBe(url);
    expect(await preview.locator("a").first().getAttribute("href")).toBe("#");
  });

  it.each([
    ["big.log", "너무 큽니다", true],
    ["data.bin", "바이너리 파일은 뷰어를 지원하지 않습니다", true],
    ["fake.txt", "바이너리 파일은 뷰어를 지원하지 않습니다", true],
  ])("%s shows %s with a download button", async (name, text, download) => {
    await openInViewer(name);
    const v = viewer(name);
    await expect.poll(() => v.locator("[data-viewer-message]").textContent(), { timeout: 20_000 }).toContain(text);
    expect(await v.getByRole("button", { name: "다운로드" }).isVisible()).toBe(download);
    expect(await v.getByRole("button", { name: "다시 시도" }).count()).toBe(0);
  });

  it("zooms a PNG to 244 % in four steps, stops at 500 % and fits again", async () => {
    await openInViewer("image.png");
    const v = viewer("image.png");
    const zoom = v.locator("[data-zoom]");
    await expect.poll(() => zoom.textContent()).toBe("Fit");
    for (let i = 0; i < 4; i++) await v.getByRole("button", { name: "확대" }).click();
    expect(await zoom.textContent()).toBe("244%");
    for (let i = 0; i < 4; i++) await v.getByRole("button", { name: "확대" }).click();
    expect(await zoom.textContent()).toBe("500%");
    expect(await v.locator("[data-image]").evaluate((i) => getComputedStyle(i).imageRendering)).toBe("pixelated");
    await saveScreenshot(page, "viewer-image-dark");
    await v.getByRole("button", { name: "화면에 맞추기" }).click();
    expect(await zoom.textContent()).toBe("Fit");
  });

  it("the SVG preview follows edits", async () => {
    await openInViewer("pic.svg");
    const v = viewer("pic.svg");
    const width = () => v.locator("[data-svg-preview]").evaluate((i) => (i as HTMLImageElement).naturalWidth);
    await expect.poll(width).toBe(40);
    await v.locator("[data-editor]").fill(svg(90));
    await expect.poll(width).toBe(90);
    await saveScreenshot(page, "viewer-svg-dark");
  });

  it("the text editor: Tab replaces a selection by two spaces, an undone edit is clean, Ctrl+S without a change writes nothing", async () => {
    await openInViewer("visible.txt");
    const tab = page.locator("[data-tab]", { hasText: "visible.txt" });
    const area = viewer("visible.txt").locator("[data-editor]");
    await expect.poll(() => area.inputValue()).toBe("보이는 파일\n");
    await area.evaluate((el: HTMLTextAreaElement) => {
      el.focus();
      el.setSelectionRange(0, 3);
    });
    await page.keyboard.press("Tab");
    // "보이는" gives way to two spaces; the blank after it stays.
    await expect.poll(() => area.inputValue()).toBe("   파일\n");
    await expect.poll(() => area.evaluate((el: HTMLTextAreaElement) => [el.selectionStart, el.selectionEnd])).toStrictEqual([2, 2]);
    expect(await area.evaluate((el) => document.activeElement === el)).toBe(true);
    await area.fill("보이는 파일\n");
    await page.keyboard.type("x");
    await expect.poll(() => tab.getAttribute("data-dirty")).toBe("true");
    await page.keyboard.press("Backspace");
    await expect.poll(() => tab.getAttribute("data-dirty")).toBe(null);
    const writes = () => bound.calls.filter((c) => c.cmd === "write_remote_file" || c.cmd === "session_write").length;
    const before = writes();
    await page.keyboard.press("Control+s");
    await page.waitForTimeout(500);
    expect(writes()).toBe(before);
    expect(readFileSync(join(dir, "visible.txt"), "utf8")).toBe("보이는 파일\n");
  });

  it("a PDF shows in a blob: frame the policy lets load", async () => {
    await openInViewer("doc.pdf");
    const frame = viewer("doc.pdf").locator('iframe[title="PDF Viewer"]');
    await expect.poll(() => frame.getAttribute("src")).toMatch(/^blob:.*#toolbar=1&navpanes=0$/);
    await page.waitForTimeout(1000);
    expect(await bound.violations()).toStrictEqual([]);
  });

  it("the light theme", async () => {
    await page.evaluate(() => localStorage.setItem("quorvel-settings", JSON.stringify({ theme: "light" })));
    await page.reload();
    await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
    await expect.poll(() => page.locator("[data-tab]").count(), { timeout: 20_000 }).toBeGreaterThan(0);
    // The workbench kept the explorer open across the reload.
    await expect.poll(cwdText).toBe(HOME);
    await saveScreenshot(page, "explorer-light");
    await page.locator(`[data-entry="${dir}"]`).dblclick();
    await row("README.md").dblclick();
    await expect.poll(() => viewer("README.md").locator("[data-markdown-preview]").isVisible()).toBe(true);
    await saveScreenshot(page, "viewer-markdown-light");
    expect(await bound.violations()).toStrictEqual([]);
  });
});
