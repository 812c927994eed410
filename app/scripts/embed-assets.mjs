#!/usr/bin/env node
// Turns the page build (dist/) into the C++ table of embedded assets.
//
//   node scripts/embed-assets.mjs <dist dir> <window icon png> <output .cpp>
//
// Every file becomes one record {key, Brotli content, decoded size}, keyed by
// its page-relative path with a leading "/", sorted by key so the program can
// search the table without allocating. The script hashes of the content
// security policy are computed here from the decoded scripts: the mini-window
// page's script, the main page's script, then the other scripts by key.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { pagePolicyViolations, scriptHash } from "./page-policy-core.mjs";

const [distDir, iconPath, outPath] = process.argv.slice(2);
if (!distDir || !iconPath || !outPath) {
  console.error("usage: embed-assets.mjs <dist dir> <window icon png> <output .cpp>");
  process.exit(2);
}

function fail(message) {
  console.error(`embed-assets: ${message}`);
  process.exit(1);
}

function walk(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name === ".vite") continue; // build metadata, not served
      out.push(...walk(path));
    } else if (entry.isFile()) {
      out.push(path);
    }
  }
  return out;
}

if (!existsSync(distDir)) fail(`no page build at ${distDir}`);
const files = walk(distDir).map((path) => ({
  key: "/" + relative(distDir, path).split(sep).join("/"),
  data: readFileSync(path),
}));
files.sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));
const byKey = new Map(files.map((f) => [f.key, f]));

for (const page of ["/index.html", "/src/mini-window.html"]) {
  if (!byKey.has(page)) fail(`the build has no ${page}`);
}

// The module script a page loads, checked against the policy the shell serves.
function entryScript(pageKey) {
  const html = byKey.get(pageKey).data.toString("utf8");
  const problems = pagePolicyViolations(html);
  if (problems.length > 0) fail(`${pageKey} would break the content security policy: ${problems.join("; ")}`);
  const scripts = [...html.matchAll(/<script\b[^>]*\bsrc\s*=\s*["']([^"']+)["']/gi)].map((m) => m[1]);
  for (const src of scripts) if (!byKey.has(src)) fail(`${pageKey} loads ${src}, which the build lacks`);
  if (scripts.length !== 1) fail(`${pageKey} should load exactly one script, found ${scripts.length}`);
  return scripts[0];
}

const ordered = [entryScript("/src/mini-window.html"), entryScript("/index.html")];
for (const f of files) if (f.key.endsWith(".js") && !ordered.includes(f.key)) ordered.push(f.key);
const scriptHashes = ordered.map((key) => scriptHash(byKey.get(key).data));

const textual = /\.(html|js|mjs|css|json|svg|txt|map)$/;
function compress(f) {
  return brotliCompressSync(f.data, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_MODE]: textual.test(f.key) ? constants.BROTLI_MODE_TEXT : constants.BROTLI_MODE_GENERIC,
      [constants.BROTLI_PARAM_SIZE_HINT]: f.data.length,
    },
  });
}

function bytesLiteral(buf) {
  const lines = [];
  for (let i = 0; i < buf.length; i += 20) {
    lines.push("    " + [...buf.subarray(i, i + 20)].map((b) => `0x${b.toString(16).padStart(2, "0")}`).join(", ") + ",");
  }
  return lines.join("\n");
}

function cppString(s) {
  return JSON.stringify(s); // keys and hashes are ASCII without backslashes
}

const icon = readFileSync(iconPath);
let out = `// Generated from the page build by app/scripts/embed-assets.mjs. Do not edit.
#include "config/embedded_assets.hpp"

namespace quorvel::app::config {
namespace {

`;
files.forEach((f, i) => {
  const c = compress(f);
  f.compressedSize = c.length;
  out += `// ${f.key}: ${f.data.length} bytes, ${c.length} compressed\nconstexpr unsigned char kAsset${i}[] = {\n${bytesLiteral(c)}\n};\n\n`;
});
out += `constexpr Asset kAssets[] = {\n`;
files.forEach((f, i) => {
  out += `    {${cppString(f.key)}, kAsset${i}, ${f.data.length}},\n`;
});
out += `};\n\nconstexpr std::string_view kScriptHashes[] = {\n`;
for (const h of scriptHashes) out += `    ${cppString(h)},\n`;
out += `};\n\nconstexpr unsigned char kWindowIcon[] = {\n${bytesLiteral(icon)}\n};\n\n}  // namespace\n\n`;
out += `AssetTable embedded_assets() { return AssetTable(kAssets, kScriptHashes); }\n\n`;
out += `std::span<const unsigned char> embedded_window_icon_png() { return kWindowIcon; }\n\n`;
out += `}  // namespace quorvel::app::config\n`;

mkdirSync(dirname(outPath), { recursive: true });
writeFileSync(outPath, out);
const total = files.reduce((n, f) => n + f.data.length, 0);
const packed = files.reduce((n, f) => n + f.compressedSize, 0);
console.log(`embed-assets: ${files.length} assets, ${total} bytes, ${packed} compressed`);
