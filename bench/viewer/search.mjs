#!/usr/bin/env node
// Time to the first hit and to the end of a search through a 2,000-page file:
// in the front end (the search bar of the page, served by the test host, in
// Debian's Chromium) side by side with the back end's `search` command alone,
// asked in the same windows of 50 pages, in the same run. Runs interleave;
// prints medians and the front end's ratio (aim: at most 1.10).
//
// usage: node bench/viewer/search.mjs [--runs N] [--host PATH]

import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(path.join(root, "ui/package.json"));
const { chromium } = require("@playwright/test");

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const runs = Number(opt("--runs", "5"));
const hostExe = opt("--host", path.join(root, process.env.VL_BUILD_DIR ?? "build", "tools/testhost/vellora-testhost"));
const QUERY = "Page 1"; // on pages 1, 10-19, 100-199 and 1000-1999: 1,111 hits
const PAGES = 2000;

function writePdf(file, count) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids = [];
  for (let i = 0; i < count; i++) {
    const n = 4 + 2 * i;
    const text = `BT /F1 48 Tf 60 700 Td (Page ${i + 1}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${n + 1} 0 R >>`);
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(`${n} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${count} >>`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.writeFileSync(file, out, "latin1");
}

function startHost(dir, file) {
  const env = { ...process.env, XDG_CONFIG_HOME: path.join(dir, "config"), XDG_RUNTIME_DIR: dir };
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  const child = spawn(hostExe, ["--port", "0", file], { env, cwd: dir, stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    child.on("exit", (code) => reject(new Error(`test host exited with ${code}`)));
    child.stdout.on("data", (chunk) => {
      seen += chunk.toString();
      const m = /listening (http:\/\/127\.0\.0\.1:\d+\/)/.exec(seen);
      if (m) resolve({ child, url: m[1] });
    });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vl-search-bench-"));
  const file = path.join(dir, "long.pdf");
  writePdf(file, PAGES);
  const { child, url } = await startHost(dir, file);
  const browser = await chromium.launch({
    executablePath: process.env.VL_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("page-count")?.textContent === "/ 2000");
  const front = { first: [], end: [] };
  const back = { first: [], end: [] };
  try {
    for (let r = 0; r < runs; r++) {
      // The back end alone: the same windows, one after another, from page 1.
      const b = await page.evaluate(
        async ({ path: p, pages, query }) => {
          const post = async (name, body) =>
            (await fetch(`/ipc/${name}`, { method: "POST", body: JSON.stringify(body) })).json();
          const info = await post("open_document", { path: p, password: null });
          const t0 = performance.now();
          let first = -1;
          for (let from = 0; from < pages; ) {
            const res = await post("search", {
              doc: info.doc_id,
              query: { text: query, match_case: false, whole_word: false, from, to: Math.min(pages, from + 50) },
            });
            if (first < 0 && res.hits.length > 0) first = performance.now() - t0;
            from = Math.max(res.searched_to, from + 1);
          }
          const end = performance.now() - t0;
          await post("close_document", { doc: info.doc_id });
          return { first, end };
        },
        { path: file, pages: PAGES, query: QUERY },
      );
      back.first.push(b.first);
      back.end.push(b.end);

      // The front end: the search bar, from page 1, timed by the count text.
      const f = await page.evaluate(async (query) => {
        const input = document.getElementById("search-input");
        const count = document.getElementById("search-count");
        document.getElementById("search-close").click();
        document.getElementById("btn-search").click();
        input.value = query;
        return new Promise((resolve) => {
          let first = -1;
          const t0 = performance.now();
          const check = () => {
            const text = count.textContent ?? "";
            if (first < 0 && /^\d+ of/.test(text)) first = performance.now() - t0;
            if (/^\d+ of \d+$/.test(text)) {
              observer.disconnect();
              resolve({ first, end: performance.now() - t0 });
            }
          };
          const observer = new MutationObserver(check);
          observer.observe(count, { childList: true, characterData: true, subtree: true });
          input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
        });
      }, QUERY);
      front.first.push(f.first);
      front.end.push(f.end);
    }
  } finally {
    await browser.close();
    child.stdin.end();
    child.kill("SIGTERM");
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const fmt = (x) => `${x.toFixed(1)} ms`;
  console.log(`search "${QUERY}" through ${PAGES} pages, median of ${runs} interleaved runs`);
  console.log(`first hit: front end ${fmt(median(front.first))}, back end alone ${fmt(median(back.first))}`);
  console.log(`whole search: front end ${fmt(median(front.end))}, back end alone ${fmt(median(back.end))}`);
  console.log(`ratio front/back: first hit ${(median(front.first) / median(back.first)).toFixed(2)}, whole search ${(median(front.end) / median(back.end)).toFixed(2)} (aim <= 1.10)`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
