// Where the page tests find the repository's build output.
import { existsSync } from "node:fs";
import { resolve } from "node:path";

export const appDir = resolve(import.meta.dirname, "..", "..");
export const repoRoot = resolve(appDir, "..");
// Screenshots of what the page tests show; under build/, never committed.
export const screenshotDir = resolve(repoRoot, "build", "page-screenshots");
// The page's binding script, as the desktop shell embeds it.
export const bridgeScriptPath = resolve(appDir, "backend", "main", "bridge.js.in");

const TESTHOST_REL = "app/backend/testhost/quorvel-testhost";

// QUORVEL_TESTHOST wins; otherwise the first build folder that holds one, in
// the order the test script and developers build them.
export function testHostPath(): string {
  const fromEnv = process.env.QUORVEL_TESTHOST;
  if (fromEnv) {
    if (!existsSync(fromEnv)) throw new Error(`QUORVEL_TESTHOST=${fromEnv} does not exist`);
    return fromEnv;
  }
  const candidates = ["build/asan", "build/dev", "build/release"].map((b) => resolve(repoRoot, b, TESTHOST_REL));
  const found = candidates.find((p) => existsSync(p));
  if (!found) {
    throw new Error(
      `quorvel-testhost not built; looked in ${candidates.join(", ")} (build it, or set QUORVEL_TESTHOST)`,
    );
  }
  return found;
}
