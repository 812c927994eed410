// Build-time check that the built pages run under the shell's content
// security policy: scripts only from the app's own origin (their hashes are
// added to script-src when the asset table is generated) and nothing that the
// policy would block without a word.
import type { Plugin } from "vite";
import { pagePolicyViolations } from "./page-policy-core.mjs";

export { pagePolicyViolations };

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
