#!/usr/bin/env node
// Writes src/lib/contract.gen.ts from the built test host's description of the
// back end. The file is committed: the page is built before the test host (the
// host embeds it), so the page cannot wait for the host. The contract test checks
// that the committed file is what this writes.
//
//   node scripts/gen-contract.mjs [path/to/quorvel-testhost]
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { generate } from "./contract-core.mjs";

const appDir = resolve(import.meta.dirname, "..");
const repoRoot = resolve(appDir, "..");
const rel = "app/backend/testhost/quorvel-testhost";

function testHost() {
  const given = process.argv[2] ?? process.env.QUORVEL_TESTHOST;
  if (given) return given;
  const found = ["build/asan", "build/dev", "build/release"].map((b) => resolve(repoRoot, b, rel)).find(existsSync);
  if (!found) throw new Error("quorvel-testhost not built (build it first, or pass its path)");
  return found;
}

const dump = execFileSync(testHost(), ["--dump-contract"], { encoding: "utf8", maxBuffer: 64 << 20 });
const out = resolve(appDir, "src/lib/contract.gen.ts");
writeFileSync(out, generate(JSON.parse(dump)));
console.log(`wrote ${out}`);
