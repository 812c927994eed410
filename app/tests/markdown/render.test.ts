import { describe, expect, it } from "vitest";
import { escapeHtml, renderMarkdown, sanitizeUrl } from "../../src/markdown/render";

// The styles written out as users of the renderer rely on them.
const S = {
  p: "margin:0.5em 0",
  pre: "background:var(--bg-surface-elevated);padding:8px;border-radius:4px;overflow-x:auto;font-size:0.85em",
  table: "border-collapse:collapse;width:auto;margin:0.5em 0",
  td: "padding:4px 10px;border:1px solid var(--border-default);font-size:0.9em;",
  th: "padding:4px 10px;border:1px solid var(--border-default);font-size:0.9em;font-weight:600;",
  code: "background:var(--bg-surface-elevated);padding:1px 4px;border-radius:3px;font-size:0.85em",
  h1: "font-size:1.5em;font-weight:700;margin:1.4em 0 0.5em",
  h2: "font-size:1.25em;font-weight:700;margin:1.2em 0 0.4em",
  h3: "font-size:1.1em;font-weight:600;margin:1em 0 0.4em",
  h4: "font-size:1em;font-weight:600;margin:0.8em 0 0.4em",
  a: "color:var(--brand-accent)",
  img: "max-width:100%",
  quote: "border-left:3px solid var(--border-default);padding-left:12px;color:var(--text-secondary);margin:0.5em 0",
  hr: "border:none;border-top:1px solid var(--border-default);margin:1em 0",
  ul: "margin:0.5em 0;padding-left:1.5em",
};
const wrap = (body: string) => `<div style="line-height:1.6"><p style="${S.p}">${body}</p></div>`;
const P = `</p><p style="${S.p}">`;
const code = (t: string) => `<code style="${S.code}">${t}</code>`;
const a = (href: string, t: string) => `<a href="${href}" style="${S.a}">${t}</a>`;
const ul = (...items: string[]) => `<ul style="${S.ul}">${items.map((i) => `<li>${i}</li>`).join("")}</ul>`;
const cell = (tag: "th" | "td", t: string) => `<${tag} style="${S[tag]}">${t}</${tag}>`;

describe("renderMarkdown", () => {
  it.each([
    ["empty text", "", wrap("")],
    ["plain text and a line break", "a\nb", wrap("a<br>b")],
    ["paragraph break", "a\n\nb", wrap(`a${P}b`)],
    ["three line feeds", "a\n\n\nb", wrap(`a${P}<br>b`)],
    ["CRLF line ends", "a\r\nb", wrap("a<br>b")],
    ["h1", "# 제목", wrap(`<h1 style="${S.h1}">제목</h1>`)],
    ["h2", "## t", wrap(`<h2 style="${S.h2}">t</h2>`)],
    ["h3", "### t", wrap(`<h3 style="${S.h3}">t</h3>`)],
    ["h4", "#### t", wrap(`<h4 style="${S.h4}">t</h4>`)],
    ["five number signs stay text", "##### t", wrap("##### t")],
    ["number sign without a space", "#t", wrap("#t")],
    ["heading with nothing after the marker", "# ", wrap("# ")],
    ["heading holds inline rules", "# a *b*", wrap(`<h1 style="${S.h1}">a <em>b</em></h1>`)],
    [
      "fenced block keeps everything as written",
      "```sh\n# h\n**b** <x>\n```",
      wrap(`<pre style="${S.pre}"><code class="lang-sh"># h\n**b** &lt;x&gt;\n</code></pre>`),
    ],
    ["fence without a word", "```\nx\n```", wrap(`<pre style="${S.pre}"><code class="lang-">x\n</code></pre>`)],
    ["fence followed by text on its line", "```\nx\n```# y", wrap(`<pre style="${S.pre}"><code class="lang-">x\n</code></pre># y`)],
    ["unclosed fence stays text", "```\nx", wrap("```<br>x")],
    [
      "table with alignment row",
      "| h | i |\n|---|:-:|\n| 1 | 2 |\n| 3 | **4** |",
      wrap(
        `<table style="${S.table}">` +
          `<tr>${cell("th", "h")}${cell("th", "i")}</tr>` +
          `<tr>${cell("td", "1")}${cell("td", "2")}</tr>` +
          `<tr>${cell("td", "3")}${cell("td", "<strong>4</strong>")}</tr></table>`,
      ),
    ],
    ["table between lines", "x\n|a|\ny", wrap(`x<br><table style="${S.table}"><tr>${cell("th", "a")}</tr></table><br>y`)],
    ["table without outer bars stays text", "a | b", wrap("a | b")],
    ["inline code", "x `*a* <b>` y", wrap(`x ${code("*a* &lt;b&gt;")} y`)],
    ["empty backticks stay text", "``", wrap("``")],
    ["bold italic", "***w***", wrap("<strong><em>w</em></strong>")],
    ["bold", "**w** x", wrap("<strong>w</strong> x")],
    ["italic", "*w*", wrap("<em>w</em>")],
    ["nearest closing marker", "*a* b *c*", wrap("<em>a</em> b <em>c</em>")],
    ["emphasis needs text", "~~~~", wrap("~~~~")],
    ["unclosed marker stays text", "a ** b", wrap("a ** b")],
    ["emphasis stays within a line", "*a\nb*", wrap("*a<br>b*")],
    ["strike-through", "~~x~~", wrap("<del>x</del>")],
    ["image", "![그림](https://h/i.png)", wrap(`<img alt="그림" src="https://h/i.png" style="${S.img}">`)],
    ["image with empty alt", "![](blob:https://h/1)", wrap(`<img alt="" src="blob:https://h/1" style="${S.img}">`)],
    ["data image", "![a](data:image/png;base64,AA)", wrap(`<img alt="a" src="data:image/png;base64,AA" style="${S.img}">`)],
    ["link", "[문서](https://h/d)", wrap(a("https://h/d", "문서"))],
    ["mailto and fragment links", "[m](mailto:a@b) [f](#top)", wrap(`${a("mailto:a@b", "m")} ${a("#top", "f")}`)],
    ["link with empty text stays text", "[](https://h)", wrap("[](https://h)")],
    ["link target keeps its asterisks", "[x](https://h/*a*)", wrap(a("https://h/*a*", "x"))],
    ["link text holds emphasis and code", "[**b** `c`](https://h)", wrap(a("https://h", `<strong>b</strong> ${code("c")}`))],
    ["link around an image", "[![i](https://h/i)](https://h)", wrap(a("https://h", `<img alt="i" src="https://h/i" style="${S.img}">`))],
    ["double quote stays inside the attribute", '[x](https://h/"onclick="y)', wrap(a("https://h/&quot;onclick=&quot;y", "x"))],
    ["list", "- a\n* b\n+ c", wrap(ul("a", "b", "c"))],
    ["list item needs text", "- ", wrap("- ")],
    ["two lists around a paragraph", "- a\n- b\n\npara\n\n- c", wrap(`${ul("a", "b")}${P}para${P}${ul("c")}`)],
    ["text then list", "x\n- a", wrap(`x<br>${ul("a")}`)],
    ["numbered list stays text", "1. a", wrap("1. a")],
    ["quote", "> 인용 *e*", wrap(`<blockquote style="${S.quote}">인용 <em>e</em></blockquote>`)],
    ["rule", "---", wrap(`<hr style="${S.hr}">`)],
    ["dashes with text are not a rule", "--- x", wrap("--- x")],
    ["HTML is text", "<b>&amp; 'x\"</b>", wrap("&lt;b&gt;&amp;amp; &#039;x&quot;&lt;/b&gt;")],
  ])("%s", (_name, input, html) => {
    expect(renderMarkdown(input)).toBe(html);
  });

  it.each([
    ["javascript:alert(1)", "#"],
    ["  JavaScript:alert(1)", "#"],
    ["java\tscript:alert(1)", "#"],
    ["\u0001javascript:x", "#"],
    ["data:text/html,x", "#"],
    ["vbscript:msgbox", "#"],
    ["file:///etc/passwd", "#"],
    ["quorvel://localhost/index.html", "#"],
    ["&#106;avascript:x", "#"],
    ["relative/path.md", "#"],
    ["https://h/a", "https://h/a"],
    ["http://h/a", "http://h/a"],
    ["mailto:a@b", "mailto:a@b"],
    ["#sec", "#sec"],
  ])("link target %j becomes %j", (target, out) => {
    expect(sanitizeUrl(target, "link")).toBe(out);
    expect(renderMarkdown(`[x](${target})`)).toContain(`href="${escapeHtml(out)}"`);
  });

  it.each([
    ["data:image/png;base64,AA", "data:image/png;base64,AA"],
    ["blob:https://h/1", "blob:https://h/1"],
    ["data:text/html,x", "#"],
    ["javascript:x", "#"],
  ])("image target %j becomes %j", (target, out) => {
    expect(sanitizeUrl(target, "image")).toBe(out);
  });

  it("escapes ampersands first", () => {
    expect(escapeHtml(`&lt; <a href="x">'`)).toBe("&amp;lt; &lt;a href=&quot;x&quot;&gt;&#039;");
  });
});
