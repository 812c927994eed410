import { describe, expect, it } from "vitest";
import { pagePolicyViolations } from "../scripts/page-policy";

describe("built page policy check", () => {
  it("accepts module scripts, preloads and styles from the app's origin", () => {
    const html = `<head><script type="module" crossorigin src="/assets/main-x.js"></script>
      <link rel="modulepreload" crossorigin href="/assets/tokens-y.js"><link rel="stylesheet" href="/assets/t.css">
      <link rel="icon" href="/assets/app-icon.png"></head><body><div id="root"></div></body>`;
    expect(pagePolicyViolations(html)).toStrictEqual([]);
  });

  it.each([
    ["<script>alert(1)</script>", "inline script"],
    ['<script src="https://cdn.example/x.js"></script>', "script from another origin: https://cdn.example/x.js"],
    ['<script src="//cdn.example/x.js"></script>', "script from another origin: //cdn.example/x.js"],
    ['<link rel="modulepreload" href="http://x/y.js">', "modulepreload from another origin: http://x/y.js"],
    ['<button onclick="go()">x</button>', "inline event handler onclick"],
    ['<a href="javascript:void(0)">x</a>', "javascript: URL"],
  ])("refuses %s", (html, problem) => {
    expect(pagePolicyViolations(html)).toStrictEqual([problem]);
  });
});
