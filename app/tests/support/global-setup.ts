// Builds the pages once per run (product pages and the test-only entries) for
// every browser test file.
import { rmSync } from "node:fs";
import type { TestProject } from "vitest/node";
import { buildPages } from "./pages";

// Test-only pages: built here, never part of the product bundle.
export const TEST_ENTRIES: Record<string, string> = {
  "terminal-test": "tests/pages/terminal.html",
};

declare module "vitest" {
  export interface ProvidedContext {
    pageDist: string;
  }
}

export default async function setup(project: TestProject) {
  const dir = await buildPages(TEST_ENTRIES);
  project.provide("pageDist", dir);
  return () => rmSync(dir, { recursive: true, force: true });
}
