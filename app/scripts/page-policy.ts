// Build-time check that the built pages can run under the shell's content
// security policy: scripts only from the app's own origin (their hashes are
// added to script-src when the asset table is generated), no inline script,
// no inline event handler and no javascript: URL, which the policy would block
// at run time without a word.
import type { Plugin } from "vite";

export function pagePolicyViolations(html: string): string[] {
  const problems: string[] = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    const attrs = m[1];
    const src = /\bsrc\s*=\s*["']([^"']*)["']/i.exec(attrs)?.[1];
    if (src === undefined) {
      if (m[2].trim() !== "") problems.push("inline script");
    } else if (!isOwnOrigin(src)) {
      problems.push(`script from another origin: ${src}`);
    }
  }
  for (const m of html.matchAll(/<link\b([^>]*)>/gi)) {
    const attrs = m[1];
    const rel = /\brel\s*=\s*["']([^"']*)["']/i.exec(attrs)?.[1] ?? "";
    const href = /\bhref\s*=\s*["']([^"']*)["']/i.exec(attrs)?.[1] ?? "";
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

function isOwnOrigin(url: string): boolean {
  return url.startsWith("/") && !url.startsWith("//");
}

export function checkPagePolicy(): Plugin {
  return {
    name: "quorvel-page-policy",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "asset" || !file.fileName.endsWith(".html")) continue;
        const html = typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source);
        const problems = pagePolicyViolations(html);
        if (problems.length > 0) {
          this.error(`${file.fileName} would break the content security policy: ${problems.join("; ")}`);
        }
      }
    },
  };
}
