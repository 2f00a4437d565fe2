// Builds the interface into one folder that the asset packer embeds: the static files of
// public/ as they are, and one self-contained script per page bundled from src/pages/.
//   node build.mjs <output folder>
import { build } from "esbuild";
import { cpSync, mkdirSync, readdirSync, rmSync } from "node:fs";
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
