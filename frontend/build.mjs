// Builds the interface into one folder that the asset packer embeds: the static files of
// public/ as they are, and one self-contained script per page bundled from src/pages/.
//   node build.mjs <output folder>
import { build } from "esbuild";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error("usage: node build.mjs <output folder>");
  process.exit(2);
}

// Start from an empty folder so that a removed page or file is not packed again.
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
cpSync(join(here, "public"), out, { recursive: true });

const pages = readdirSync(join(here, "src", "pages")).filter((name) => name.endsWith(".tsx"));
await build({
  entryPoints: pages.map((name) => join(here, "src", "pages", name)),
  outdir: out,
  bundle: true,
  // One classic script per page: its bytes are what the page's policy hash covers, and it
  // needs no module loader or further request.
  format: "iife",
  target: ["chrome110", "safari16"],
  minify: true,
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  charset: "utf8",
  logLevel: "warning",
});

// The pages name their scripts and styles with the version of their content, so that the browser
// keeps them from one page to the next instead of asking for them again each time.
const version = (file) => createHash("sha256").update(readFileSync(file)).digest("hex").slice(0, 16);
for (const name of readdirSync(out).filter((n) => n.endsWith(".html"))) {
  const page = join(out, name);
  const html = readFileSync(page, "utf8").replace(/\b(src|href)="\/([\w.-]+\.(?:js|css))"/g, (whole, attribute, file) =>
    existsSync(join(out, file)) ? `${attribute}="/${file}?v=${version(join(out, file))}"` : whole);
  writeFileSync(page, html);
}
