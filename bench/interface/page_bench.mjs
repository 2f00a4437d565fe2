// First paint of the interface's pages served by the real program's bridge, beside the static
// not-found page from the same bridge, and the compressed size of every page script beside the
// Preact runtime alone. Run by hand: ninja -C build interface_bench
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";
import { RunningApp, bundleModule, launchBrowser } from "../../tests/e2e/browser/harness.mjs";

const LOADS = Number(process.env.LOADS ?? 20);
const built = process.env.VL_FRONTEND_BUILD;

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function firstPaints(context, url) {
  const paints = [];
  for (let i = 0; i < LOADS; i++) {
    const page = await context.newPage();
    await page.goto(url, { waitUntil: "load" });
    const fcp = await page.evaluate(() => new Promise((resolve) => {
      const found = () => performance.getEntriesByName("first-contentful-paint")[0];
      if (found()) return resolve(found().startTime);
      new PerformanceObserver(() => found() && resolve(found().startTime)).observe({ type: "paint", buffered: true });
    }));
    paints.push(fcp);
    await page.close();
  }
  return paints;
}

const app = new RunningApp();
await app.start();
await app.initializeDatabase();
const context = await launchBrowser(app);
const hash = new URL(app.bridge.info.url).hash;
try {
  console.log("first contentful paint over " + LOADS + " loads (ms): median, 90th percentile");
  for (const path of ["/404.html", "/index.html", "/settings.html"]) {
    const paints = await firstPaints(context, app.origin + path + hash);
    console.log("  " + path.padEnd(16) + quantile(paints, 0.5).toFixed(1).padStart(8) + quantile(paints, 0.9).toFixed(1).padStart(8));
  }
} finally {
  await context.close();
  await app.stop();
}

const sizes = (bytes) => [bytes.length, gzipSync(bytes, { level: 9 }).length,
                          brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length];
const runtime = await bundleModule((frontend) => ({
  stdin: { contents: 'import { render } from "preact"; import { useState } from "preact/hooks"; globalThis.x = [render, useState];',
           resolveDir: frontend, loader: "js" },
  minify: true, target: ["chrome110", "safari16"],
}));
console.log("page scripts (bytes): raw, gzip -9, brotli 11");
const row = (name, bytes) => console.log("  " + name.padEnd(28) + sizes(bytes).map((n) => String(n).padStart(8)).join(""));
row("preact + hooks (reference)", Buffer.from(runtime));
for (const name of readdirSync(built).filter((f) => f.endsWith(".js")).sort()) row(name, readFileSync(join(built, name)));
