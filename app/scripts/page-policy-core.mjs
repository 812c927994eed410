// What in a built page the content security policy would block at run time
// without a word: inline scripts, scripts or preloads from another origin,
// inline event handlers and javascript: URLs; and the source that lets a built
// script run. Shared by the Vite build check, the asset table generator and
// the page tests.
import { createHash } from "node:crypto";

// A script's source in script-src: "'sha256-…'" of its bytes.
export function scriptHash(data) {
  return `'sha256-${createHash("sha256").update(data).digest("base64")}'`;
}

function isOwnOrigin(url) {
  return url.startsWith("/") && !url.startsWith("//");
}

export function pagePolicyViolations(html) {
  const problems = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    const src = /\bsrc\s*=\s*["']([^"']*)["']/i.exec(m[1])?.[1];
    if (src === undefined) {
      if (m[2].trim() !== "") problems.push("inline script");
    } else if (!isOwnOrigin(src)) {
      problems.push(`script from another origin: ${src}`);
    }
  }
  for (const m of html.matchAll(/<link\b([^>]*)>/gi)) {
    const rel = /\brel\s*=\s*["']([^"']*)["']/i.exec(m[1])?.[1] ?? "";
    const href = /\bhref\s*=\s*["']([^"']*)["']/i.exec(m[1])?.[1] ?? "";
    if (/\b(modulepreload|preload|stylesheet)\b/i.test(rel) && !isOwnOrigin(href)) {
      problems.push(`${rel} from another origin: ${href}`);
    }
  }
  for (const m of html.matchAll(/<[a-z][^>]*\s(on[a-z]+)\s*=/gi)) {
    problems.push(`inline event handler ${m[1]}`);
  }
  if (/\b(?:href|src|action)\s*=\s*["']\s*javascript:/i.test(html)) problems.push("javascript: URL");
  return problems;
}
