// One browser test file's Chromium and test host, started before its tests and
// ended after them. A page opened during a test is closed after that test; one
// opened in a beforeAll stays until the file ends.
//
// Hooks the file registers after this call run before the harness's clean-up
// (after-hooks run in reverse order), so they may still use the page and host;
// ones registered before it run after the host has stopped.
import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";
import { launchBrowser, openPage, type BoundPage, type LaunchOptions, type OpenOptions } from "./browser";
import { TestHost, type TestHostOptions } from "./testhost";

export interface PageHarnessOptions {
  // The host's options, read when it starts (so earlier set-up can supply
  // them); false starts no host.
  host?: TestHostOptions | (() => TestHostOptions) | false;
  browser?: LaunchOptions;
  // Starts nothing: the file's tests are skipped.
  skip?: boolean;
  // After each test, once its pages are closed, every session the host lists
  // is closed, so the next test starts without any.
  closeSessions?: boolean;
  // Further clean-up after each test, after the sessions.
  afterEach?: () => Promise<void>;
  startTimeout?: number;
}

export interface PageHarness {
  readonly browser: Browser;
  readonly host: TestHost;
  // A page bound to the host (see openPage).
  open(options?: OpenOptions): Promise<BoundPage>;
}

const STOP_TIMEOUT = 60_000;

export function usePageHarness(options: PageHarnessOptions = {}): PageHarness {
  let browser: Browser | undefined;
  let host: TestHost | undefined;
  let inTest = false;
  const filePages: BoundPage[] = [];
  const testPages: BoundPage[] = [];

  beforeAll(async () => {
    if (options.skip) return;
    const hostOptions = typeof options.host === "function" ? options.host() : options.host;
    // Each is kept as soon as it is up, so a failed start of the other still ends it.
    await Promise.all([
      launchBrowser(options.browser).then((b) => (browser = b)),
      hostOptions === false ? undefined : TestHost.start(hostOptions).then((h) => (host = h)),
    ]);
  }, options.startTimeout ?? 60_000);

  beforeEach(() => {
    inTest = true;
  });

  afterEach(async () => {
    inTest = false;
    for (const p of testPages.splice(0)) await p.close();
    if (!host) return;
    if (options.closeSessions) await host.closeSessions();
    await options.afterEach?.();
  }, STOP_TIMEOUT);

  afterAll(async () => {
    for (const p of filePages.splice(0)) await p.close();
    await host?.stop();
    await browser?.close();
  }, STOP_TIMEOUT);

  const harness: PageHarness = {
    get browser() {
      if (!browser) throw new Error("the page harness has not started a browser");
      return browser;
    },
    get host() {
      if (!host) throw new Error("the page harness has not started a test host");
      return host;
    },
    async open(openOptions?: OpenOptions) {
      const p = await openPage(harness.browser, harness.host, openOptions);
      (inTest ? testPages : filePages).push(p);
      return p;
    },
  };
  return harness;
}
