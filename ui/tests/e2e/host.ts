// Starts the test host (the real command layer behind a loopback server) once
// per worker, and loads the test helpers into pages served by it.
import { test as base, type Page } from "@playwright/test";
import { spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { buildSync } from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

/** The host binary: $VL_TESTHOST, else the build tree's test host. */
export function hostCommand(): string[] {
  const explicit = process.env.VL_TESTHOST;
  if (explicit) return explicit.endsWith(".mjs") ? [process.execPath, explicit] : [explicit];
  const build = path.resolve(repo, process.env.VL_BUILD_DIR ?? "build");
  return [path.join(build, "tools/testhost/vellora-testhost")];
}

export interface Host {
  url: string;
  dir: string;
  /** Whether the host answers application commands (its command layer is linked). */
  commands: boolean;
  /** POST /test/<name> on the host. */
  control(name: string, body: unknown): Promise<unknown>;
}

let harnessCode: string | null = null;

/** The page's shared modules, bundled for injection as `window.vl`. */
function harness(): string {
  if (harnessCode === null) {
    const out = buildSync({
      entryPoints: [path.join(here, "harness.ts")],
      bundle: true,
      format: "iife",
      target: "es2022",
      write: false,
    });
    harnessCode = out.outputFiles[0].text;
  }
  return harnessCode;
}

export async function loadHarness(page: Page): Promise<void> {
  await page.evaluate(harness());
}

function startHost(dir: string): Promise<{ child: ChildProcess; url: string }> {
  const [cmd, ...args] = hostCommand();
  const env = { ...process.env, XDG_CONFIG_HOME: path.join(dir, "config"), XDG_RUNTIME_DIR: dir };
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  const child = spawn(cmd, [...args, "--port", "0"], { env, stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error("test host did not start")), 20_000);
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`test host exited with ${code}`)));
    child.stdout!.on("data", (chunk: Buffer) => {
      seen += chunk.toString();
      const m = /listening (http:\/\/127\.0\.0\.1:\d+\/)/.exec(seen);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
  });
}

export const test = base.extend<object, { host: Host }>({
  host: [
    async ({}, use) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vl-ui-"));
      const { child, url } = await startHost(dir);
      child.removeAllListeners("exit");
      const control = async (name: string, body: unknown): Promise<unknown> => {
        const res = await fetch(`${url}test/${name}`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
        });
        const text = await res.text();
        return text ? JSON.parse(text) : null;
      };
      // A host whose dispatcher knows no command refuses even get_settings
      // with its own plain text; tests of real commands skip on such a host.
      const probe = await fetch(`${url}ipc/get_settings`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: "{}",
      });
      const commands = probe.ok;
      await use({ url, dir, commands, control });
      child.stdin!.end();
      child.kill("SIGTERM");
      fs.rmSync(dir, { recursive: true, force: true });
    },
    { scope: "worker" },
  ],
  baseURL: async ({ host }, use) => use(host.url),
});

export { expect } from "@playwright/test";

/** A small valid one-page PDF (200 x 100 points, one line of text). */
export function writeSamplePdf(dir: string, name = "sample.pdf"): string {
  const content = "BT /F1 24 Tf 20 40 Td (Hello) Tj ET";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  return writePdf(dir, name, objects);
}

/** Writes the numbered objects (1 is the catalog) as a PDF with a classic cross-reference table. */
export function writePdf(dir: string, name: string, objects: string[], trailer = ""): string {
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R ${trailer}>>\nstartxref\n${xref}\n%%EOF\n`;
  const file = path.join(dir, name);
  fs.writeFileSync(file, out, "latin1");
  return file;
}
