// A small Markdown renderer for remote text (the file viewer's preview) and
// the licence notice. It tokenizes the input and writes HTML itself: every
// piece of input reaches the output once, escaped, and only the elements and
// attributes below can appear. This module imports nothing, so tests can load
// it into a bare browser page.

export function escapeHtml(text: string): string {
  return text
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#039;");
}

export type UrlUse = "link" | "image";

// Browsers drop ASCII white space and control characters inside a URL, so
// "java\tscript:" must be judged without them. Only a target that parses as
// an absolute URL of an allowed scheme, or a same-page fragment, survives.
export function sanitizeUrl(target: string, use: UrlUse = "link"): string {
  let cleaned = "";
  for (const ch of target) {
    const c = ch.codePointAt(0)!;
    if (c > 0x20 && c !== 0x7f) cleaned += ch;
  }
  if (cleaned.startsWith("#")) return cleaned;
  let url: URL;
  try {
    url = new URL(cleaned);
  } catch {
    return "#";
  }
  const scheme = url.protocol;
  if (scheme === "http:" || scheme === "https:" || scheme === "mailto:") return cleaned;
  if (use === "image") {
    if (scheme === "blob:") return cleaned;
    if (scheme === "data:" && cleaned.toLowerCase().startsWith("data:image/")) return cleaned;
  }
  return "#";
}

export const STYLES = {
  wrapper: "line-height:1.6",
  p: "margin:0.5em 0",
  pre: "background:var(--bg-surface-elevated);padding:8px;border-radius:4px;overflow-x:auto;font-size:0.85em",
  table: "border-collapse:collapse;width:auto;margin:0.5em 0",
  td: "padding:4px 10px;border:1px solid var(--border-default);font-size:0.9em;",
  th: "padding:4px 10px;border:1px solid var(--border-default);font-size:0.9em;font-weight:600;",
  code: "background:var(--bg-surface-elevated);padding:1px 4px;border-radius:3px;font-size:0.85em",
  h4: "font-size:1em;font-weight:600;margin:0.8em 0 0.4em",
  h3: "font-size:1.1em;font-weight:600;margin:1em 0 0.4em",
  h2: "font-size:1.25em;font-weight:700;margin:1.2em 0 0.4em",
  h1: "font-size:1.5em;font-weight:700;margin:1.4em 0 0.5em",
  img: "max-width:100%",
  a: "color:var(--brand-accent)",
  blockquote: "border-left:3px solid var(--border-default);padding-left:12px;color:var(--text-secondary);margin:0.5em 0",
  hr: "border:none;border-top:1px solid var(--border-default);margin:1em 0",
  ul: "margin:0.5em 0;padding-left:1.5em",
} as const;

const open = (tag: keyof typeof STYLES) => `<${tag} style="${STYLES[tag]}">`;

// ---- inline text ----------------------------------------------------------

// A line's text as units: single characters still open to the rules, and
// nodes already recognised.
type Node =
  | { kind: "code"; text: string }
  | { kind: "img"; alt: string; target: string }
  | { kind: "a"; children: Unit[]; target: string }
  | { kind: "span"; tags: readonly string[]; children: Unit[] };
type Unit = string | Node;

// Code spans first: nothing inside them is markup.
function codeSpans(text: string): Unit[] {
  const out: Unit[] = [];
  let i = 0;
  while (i < text.length) {
    if (text[i] === "`") {
      const end = text.indexOf("`", i + 1);
      if (end > i + 1) {
        out.push({ kind: "code", text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    }
    // Whole code points, so a marker never splits a surrogate pair.
    const ch = String.fromCodePoint(text.codePointAt(i)!);
    out.push(ch);
    i += ch.length;
  }
  return out;
}

// "[text](target)", with "!" before it for an image. The text may hold nodes
// (a link around an image); the target only plain characters.
function bracketed(units: Unit[], image: boolean): Unit[] {
  const out: Unit[] = [];
  let i = 0;
  scan: while (i < units.length) {
    const start = image ? i + 1 : i;
    if ((!image || units[i] === "!") && units[start] === "[") {
      let j = start + 1;
      while (j < units.length && units[j] !== "]" && (!image || typeof units[j] === "string")) j++;
      const inner = units.slice(start + 1, j);
      if (units[j] === "]" && units[j + 1] === "(" && (image || inner.length > 0)) {
        let k = j + 2;
        let target = "";
        while (k < units.length && typeof units[k] === "string" && units[k] !== ")") target += units[k++] as string;
        if (units[k] === ")") {
          out.push(image ? { kind: "img", alt: inner.join(""), target } : { kind: "a", children: inner, target });
          i = k + 1;
          continue scan;
        }
      }
    }
    out.push(units[i]);
    i++;
  }
  return out;
}

const EMPHASIS: readonly { marker: string; tags: readonly string[] }[] = [
  { marker: "***", tags: ["strong", "em"] },
  { marker: "**", tags: ["strong"] },
  { marker: "*", tags: ["em"] },
  { marker: "~~", tags: ["del"] },
];

function markerAt(units: Unit[], i: number, marker: string): boolean {
  for (let m = 0; m < marker.length; m++) if (units[i + m] !== marker[m]) return false;
  return true;
}

// One emphasis rule over the units: an opening marker, at least one unit, and
// the nearest closing marker.
function emphasis(units: Unit[], rule: number): Unit[] {
  if (rule >= EMPHASIS.length) {
    return units.map((u) => (typeof u !== "string" && u.kind === "a" ? { ...u, children: emphasis(u.children, 0) } : u));
  }
  const { marker, tags } = EMPHASIS[rule];
  const out: Unit[] = [];
  let i = 0;
  while (i < units.length) {
    if (markerAt(units, i, marker)) {
      let j = i + marker.length + 1;
      while (j + marker.length <= units.length && !markerAt(units, j, marker)) j++;
      if (j + marker.length <= units.length) {
        // The later rules still apply inside.
        out.push({ kind: "span", tags, children: emphasis(units.slice(i + marker.length, j), rule + 1) });
        i = j + marker.length;
        continue;
      }
    }
    out.push(units[i]);
    i++;
  }
  return emphasis(out, rule + 1);
}

function renderUnits(units: Unit[]): string {
  let html = "";
  let text = "";
  const flush = () => {
    html += escapeHtml(text);
    text = "";
  };
  for (const u of units) {
    if (typeof u === "string") {
      text += u;
      continue;
    }
    flush();
    switch (u.kind) {
      case "code":
        html += open("code") + escapeHtml(u.text) + "</code>";
        break;
      case "img":
        html += `<img alt="${escapeHtml(u.alt)}" src="${escapeHtml(sanitizeUrl(u.target, "image"))}" style="${STYLES.img}">`;
        break;
      case "a":
        html += `<a href="${escapeHtml(sanitizeUrl(u.target, "link"))}" style="${STYLES.a}">${renderUnits(u.children)}</a>`;
        break;
      case "span":
        html += u.tags.map((t) => `<${t}>`).join("") + renderUnits(u.children) + [...u.tags].reverse().map((t) => `</${t}>`).join("");
        break;
    }
  }
  flush();
  return html;
}

function inline(text: string): string {
  // Links inside emphasis are taken out first, so their targets keep their
  // asterisks and tildes.
  const units = bracketed(bracketed(codeSpans(text), true), false);
  return renderUnits(emphasis(units, 0));
}

// ---- lines and blocks -----------------------------------------------------

const LIST_ITEM = /^[-*+] ./su;

const isTableLine = (line: string) => {
  const t = line.trim();
  return t.length >= 2 && t.startsWith("|") && t.endsWith("|");
};

function table(lines: string[]): string {
  const rows = lines
    .map((l) => l.split("|").slice(1, -1).map((c) => c.trim()))
    .filter((cells) => !cells.every((c) => /^[\s:-]+$/.test(c)));
  const body = rows
    .map((cells, r) => {
      const tag = r === 0 ? "th" : "td";
      return "<tr>" + cells.map((c) => `${open(tag)}${inline(c)}</${tag}>`).join("") + "</tr>";
    })
    .join("");
  return open("table") + body + "</table>";
}

const HEADINGS = ["#### ", "### ", "## ", "# "] as const;

function lineBlock(line: string, atLineStart: boolean): string {
  if (atLineStart) {
    for (const h of HEADINGS) {
      if (line.startsWith(h) && line.length > h.length) {
        const tag = `h${h.length - 1}` as "h1" | "h2" | "h3" | "h4";
        return open(tag) + inline(line.slice(h.length)) + `</${tag}>`;
      }
    }
    if (line.startsWith("> ") && line.length > 2) {
      return open("blockquote") + inline(line.slice(2)) + "</blockquote>";
    }
    if (/^-{3,}$/.test(line)) return `<hr style="${STYLES.hr}">`;
  }
  return inline(line);
}

// Line feeds between blocks: each pair is a paragraph break, one left over
// a line break.
function breaks(count: number): string {
  return `</p>${open("p")}`.repeat(Math.floor(count / 2)) + (count % 2 ? "<br>" : "");
}

// A stretch of text outside fenced blocks. `atLineStart` is false when it
// follows a fenced block on the same line.
function textSegment(text: string, atLineStart: boolean): string {
  const lines = text.split("\n");
  let html = "";
  let gap = 0; // line feeds since the last block
  let inList = false;
  const emit = (block: string, item: boolean) => {
    // Items one line feed apart form one list.
    if (!(inList && item && gap === 1)) {
      if (inList) html += "</ul>";
      html += breaks(gap);
      if (item) html += open("ul");
    }
    html += block;
    inList = item;
    gap = 0;
  };
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) gap++;
    const lineStart = i > 0 || atLineStart;
    if (lineStart && isTableLine(lines[i])) {
      let j = i + 1;
      while (j < lines.length && isTableLine(lines[j])) j++;
      emit(table(lines.slice(i, j)), false);
      i = j - 1;
      continue;
    }
    if (lines[i] === "") continue;
    const item = lineStart && LIST_ITEM.test(lines[i]);
    emit(item ? "<li>" + inline(lines[i].slice(2)) + "</li>" : lineBlock(lines[i], lineStart), item);
  }
  if (inList) html += "</ul>";
  return html + breaks(gap);
}

// "```word\n" … "```": shown exactly as written, line feeds included.
export function renderMarkdown(input: string): string {
  const text = input.replaceAll("\r\n", "\n");
  const FENCE = /```([A-Za-z0-9_]*)\n/g;
  let html = "";
  let pos = 0;
  let atLineStart = true;
  for (let m = FENCE.exec(text); m; m = FENCE.exec(text)) {
    const bodyStart = m.index + m[0].length;
    const end = text.indexOf("```", bodyStart);
    if (end < 0) break;
    html += textSegment(text.slice(pos, m.index), atLineStart);
    html += `${open("pre")}<code class="lang-${escapeHtml(m[1])}">${escapeHtml(text.slice(bodyStart, end))}</code></pre>`;
    pos = end + 3;
    atLineStart = false;
    FENCE.lastIndex = pos;
  }
  html += textSegment(text.slice(pos), atLineStart);
  return `<div style="${STYLES.wrapper}">${open("p")}${html}</p></div>`;
}
