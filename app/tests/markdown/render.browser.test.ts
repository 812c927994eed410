// Random and hostile Markdown through the renderer, its output parsed by
// Chromium's own HTML parser: only the renderer's elements and attributes,
// no link or image target outside the allowed schemes, and every character
// of interest from the input still there as text.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import ts from "typescript";
import { beforeAll, describe, expect, it } from "vitest";
import { usePageHarness } from "../support/page-harness";

const SOURCE = join(import.meta.dirname, "../../src/markdown/render.ts");

const h = usePageHarness({ host: false });
let page: Page;

beforeAll(async () => {
  page = await h.browser.newPage();
  await page.setContent("<!doctype html><html><body></body></html>");
  const js = ts
    .transpileModule(readFileSync(SOURCE, "utf8"), { compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } })
    .outputText.replace(/^export /gm, "");
  await page.evaluate(`(() => { ${js}\n window.__render = renderMarkdown; })()`);
}, 60_000);

const PIECES = [
  "# ", "## ", "### ", "#### ", "##### ", "- ", "* ", "+ ", "> ", "---", "|", "| a | b |", "|---|:-:|",
  "```", "```js\n", "`", "*", "**", "***", "~~", "!", "[", "]", "(", ")", "](", "![", "\n", "\n\n", " ", "\t",
  "word", "한글", "é", "1.", "<", ">", "&", '"', "'", "&amp;", "&lt;script&gt;", "&#106;", "<script>alert(1)</script>",
  '<img src=x onerror="alert(1)">', '<a href="javascript:alert(1)">x</a>', "<iframe src=quorvel://localhost/>",
  "javascript:alert(1)", "JAVASCRIPT:alert(1)", "java\tscript:x", " javascript:x", "java\nscript:x", "\u0001javascript:x",
  "vbscript:x", "data:text/html,x", "data:image/png;base64,AA", "file:///etc/passwd", "quorvel://localhost/index.html",
  "&#106;avascript:x", "&#x6A;avascript:x", "%6Aavascript:x", "https://example.com/a?b=1&c=2", "mailto:a@b", "#frag",
  "blob:https://h/1", "style=", "onclick=", "\u2028",
];

// A small seeded generator, so a failure names an input that can be re-run.
function generator(seed: number) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 2 ** 32;
  };
}

function inputs(count: number, seed: number): string[] {
  const rnd = generator(seed);
  const out: string[] = [];
  for (let n = 0; n < count; n++) {
    const len = 1 + Math.floor(rnd() * 40);
    let text = "";
    for (let i = 0; i < len; i++) {
      // Mostly whole pieces; sometimes one raw code point of any kind.
      text += rnd() < 0.85 ? PIECES[Math.floor(rnd() * PIECES.length)] : String.fromCodePoint(Math.floor(rnd() * 0x3000));
    }
    out.push(text);
  }
  return out;
}

interface Finding {
  input: string;
  problem: string;
}

// Runs in the page.
function check({ batch, fake }: { batch: string[]; fake?: string }): Finding[] {
  const real = (window as unknown as { __render(s: string): string }).__render;
  const render = fake === undefined ? real : () => fake;
  const ALLOWED: Record<string, string[]> = {
    div: ["style"], p: ["style"], pre: ["style"], code: ["style", "class"], table: ["style"], tbody: [], tr: [],
    th: ["style"], td: ["style"], h1: ["style"], h2: ["style"], h3: ["style"], h4: ["style"], strong: [], em: [],
    del: [], img: ["alt", "src", "style"], a: ["href", "style"], ul: ["style"], li: [], blockquote: ["style"],
    hr: ["style"], br: [],
  };
  const STYLE = /^(line-height|margin|background|padding|border|font-size|font-weight|color|max-width)[^<>"]*$/;
  // The characters that no rule consumes: each must reach the output once.
  const COUNTED = ["<", '"', "'", "&", "한", "글", "é"];
  const linkOk = (v: string) => {
    if (v.startsWith("#")) return true;
    try {
      return ["http:", "https:", "mailto:"].includes(new URL(v).protocol);
    } catch {
      return false;
    }
  };
  const imageOk = (v: string) => linkOk(v) || v.startsWith("data:image/") || v.startsWith("blob:");
  const count = (s: string, c: string) => s.split(c).length - 1;
  const findings: Finding[] = [];
  for (const input of batch) {
    const html = render(input);
    const doc = new DOMParser().parseFromString(`<!doctype html><html><body>${html}</body></html>`, "text/html");
    let carried = doc.body.textContent ?? "";
    let sanitized = false;
    const problem = (p: string) => findings.push({ input, problem: p });
    if (doc.head.childNodes.length) problem("content in head");
    for (const el of Array.from(doc.body.querySelectorAll("*"))) {
      const tag = el.tagName.toLowerCase();
      const allowed = ALLOWED[tag];
      if (!allowed) {
        problem(`element ${tag}`);
        continue;
      }
      for (const attr of Array.from(el.attributes)) {
        if (!allowed.includes(attr.name)) problem(`attribute ${attr.name} on ${tag}`);
        else if (attr.name === "style" && !STYLE.test(attr.value)) problem(`style ${attr.value}`);
        else if (attr.name === "class" && !/^lang-[A-Za-z0-9_]*$/.test(attr.value)) problem(`class ${attr.value}`);
        else if (attr.name === "href" && !linkOk(attr.value)) problem(`href ${attr.value}`);
        else if (attr.name === "src" && !imageOk(attr.value)) problem(`src ${attr.value}`);
        if (attr.name === "alt" || attr.name === "href" || attr.name === "src") carried += attr.value;
        if ((attr.name === "href" || attr.name === "src") && attr.value === "#") sanitized = true;
      }
    }
    for (const c of COUNTED) {
      const want = count(input, c);
      const got = count(carried, c);
      // A refused target is replaced whole, so its characters may be gone.
      if (got > want || (!sanitized && got !== want)) problem(`${JSON.stringify(c)} ${want} in, ${got} out`);
    }
  }
  return findings;
}

describe("renderMarkdown against the HTML parser", { timeout: 120_000 }, () => {
  it.each([1, 2, 3, 4])("random and hostile input, seed %i", async (seed) => {
    const batch = inputs(1500, seed);
    const findings = await page.evaluate(check, { batch });
    expect(findings.slice(0, 5)).toStrictEqual([]);
  });

  it("hostile forms stay inert text or refused targets", async () => {
    const batch = [
      "[x](java\tscript:alert(1))",
      "[x](JAVASCRIPT:alert(1))",
      "[x](  javascript:alert(1))",
      "[x](file:///etc/passwd)",
      "[x](quorvel://localhost/index.html)",
      "[x](&#106;avascript:alert(1))",
      "![x](javascript:alert(1))",
      "![x](data:text/html;base64,PHNjcmlwdD4=)",
      '<img src=x onerror="alert(1)">',
      "<script>alert(1)</script>",
      '[a"b](https://h/"><script>x</script>)',
    ];
    expect(await page.evaluate(check, { batch })).toStrictEqual([]);
    const hrefs = await page.evaluate(
      (b) =>
        b.map((s) => {
          const doc = new DOMParser().parseFromString((window as unknown as { __render(s: string): string }).__render(s), "text/html");
          return Array.from(doc.querySelectorAll("[href],[src]")).map((e) => e.getAttribute("href") ?? e.getAttribute("src"));
        }),
      batch,
    );
    expect(hrefs.slice(0, 8)).toStrictEqual([["#"], ["#"], ["#"], ["#"], ["#"], ["#"], ["#"], ["#"]]);
    // The quote stays inside the attribute: the whole target is one value.
    expect(hrefs.slice(8)).toStrictEqual([[], [], ['https://h/"><script>x</script>']]);
  });

  it("the checker itself notices foreign markup and lost text", async () => {
    const found = await page.evaluate(check, { batch: ["<x> 한"], fake: '<div><a href="javascript:x" onclick="y">a</a><script></script></div>' });
    expect(found.map((f) => f.problem)).toStrictEqual([
      "href javascript:x",
      "attribute onclick on a",
      "element script",
      '"<" 1 in, 0 out',
      '"한" 1 in, 0 out',
    ]);
  });
});
