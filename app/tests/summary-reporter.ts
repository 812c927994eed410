// Ends the run with a plain "N passed, N failed" line that any CI log reader
// understands, after one "page failed: <file> > <test>" line per failure and one
// "page skipped: <file> > <test>" line per test that did not run.
import type { Reporter, TestModule } from "vitest/node";

export default class SummaryReporter implements Reporter {
  onTestRunEnd(testModules: ReadonlyArray<TestModule>, unhandledErrors: ReadonlyArray<unknown>) {
    let passed = 0;
    let failed = unhandledErrors.length;
    const skipped: string[] = [];
    const failures: string[] = [];
    for (const mod of testModules) {
      if (mod.state() === "failed" && [...mod.children.allTests()].length === 0) {
        failed++;
        failures.push(mod.relativeModuleId);
      }
      for (const test of mod.children.allTests()) {
        const state = test.result().state;
        if (state === "passed") passed++;
        else if (state === "failed") {
          failed++;
          failures.push(`${mod.relativeModuleId} > ${test.fullName}`);
        }
        else skipped.push(`${mod.relativeModuleId} > ${test.fullName}`);
      }
    }
    for (const name of failures) process.stdout.write(`\npage failed: ${name}`);
    for (const name of skipped) process.stdout.write(`\npage skipped: ${name}`);
    const skips = skipped.length ? `, ${skipped.length} skipped` : "";
    process.stdout.write(`\npage: ${passed} passed, ${failed} failed${skips}\n`);
  }
}
