// Fixtures of the viewer's browser tests: a test host started per test with
// its own command line, real PDF files written at test time, and small probes
// of what the page shows.
import { test as base, type Page } from "@playwright/test";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { hostCommand, writePdf } from "./host";

export interface ViewerHost {
  url: string;
  dir: string;
  control(name: string, body?: unknown): Promise<unknown>;
  timing(): Promise<{ name: string; ms: number }[]>;
}

export interface Launcher {
  /** Starts a test host with these command-line arguments (and extra environment) and opens the page. */
  launch(args?: string[], env?: Record<string, string>): Promise<ViewerHost>;
  /** A directory for this test's files. */
  dir: string;
}

function startHost(
  dir: string,
  args: string[],
  extra: Record<string, string> = {},
): Promise<{ child: ChildProcess; url: string }> {
  const [cmd, ...pre] = hostCommand();
  const env = { ...process.env, XDG_CONFIG_HOME: path.join(dir, "config"), XDG_RUNTIME_DIR: dir, ...extra };
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  const child = spawn(cmd!, [...pre, "--port", "0", ...args], { env, cwd: dir, stdio: ["pipe", "pipe", "inherit"] });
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
        resolve({ child, url: m[1]! });
      }
    });
  });
}

export const test = base.extend<{ viewer: Launcher }>({
  viewer: async ({ page }, use) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vl-viewer-"));
    const children: ChildProcess[] = [];
    const launch = async (args: string[] = [], env: Record<string, string> = {}): Promise<ViewerHost> => {
      const { child, url } = await startHost(dir, args, env);
      child.removeAllListeners("exit");
      children.push(child);
      const control = async (name: string, body: unknown = {}): Promise<unknown> => {
        const res = await fetch(`${url}test/${name}`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
        });
        const text = await res.text();
        return text ? JSON.parse(text) : null;
      };
      const timing = async () => (await control("timing")) as { name: string; ms: number }[];
      await page.goto(url);
      return { url, dir, control, timing };
    };
    await use({ launch, dir });
    for (const child of children) {
      child.stdin!.end();
      child.kill("SIGTERM");
    }
    fs.rmSync(dir, { recursive: true, force: true });
  },
});

export { expect } from "@playwright/test";

/**
 * Writes a PDF with one page per size (points), each page showing its number
 * in large type, so rendered pages are not blank.
 */
export function makePdf(dir: string, name: string, sizes: [number, number][]): string {
  const objects: string[] = [];
  const pageRefs: string[] = [];
  const n = sizes.length;
  // 1 catalog, 2 pages, 3 font, then per page: page object and its content.
  objects.push("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push("");
  objects.push("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  sizes.forEach(([w, h], i) => {
    const pageNo = 4 + i * 2;
    const text = `BT /F1 48 Tf 40 ${Math.max(10, h - 90)} Td (Page ${i + 1}) Tj ET 0 0 1 RG 4 w 10 10 ${w - 20} ${h - 20} re S`;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${w} ${h}] /Resources << /Font << /F1 3 0 R >> >> /Contents ${pageNo + 1} 0 R >>`,
    );
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    pageRefs.push(`${pageNo} 0 R`);
  });
  objects[1] = `<< /Type /Pages /Kids [${pageRefs.join(" ")}] /Count ${n} >>`;
  return writePdf(dir, name, objects);
}

export const LETTER: [number, number] = [612, 792];

export function pages(count: number, size: [number, number] = LETTER): [number, number][] {
  return Array.from({ length: count }, () => size);
}

/** A copy of a PDF protected with an open password, made by qpdf. */
export function protect(source: string, target: string, password: string): string {
  execFileSync("qpdf", ["--encrypt", password, `${password}-owner`, "256", "--", source, target]);
  return target;
}

/** A file that starts like a PDF but has no usable structure. */
export function damaged(dir: string, name: string): string {
  const file = path.join(dir, name);
  fs.writeFileSync(file, "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 9 0 R\n%%EOF garbage\n");
  return file;
}

export interface PageProbe {
  count: number;
  pages: { page: number; width: number; height: number; base: number[] | null; tiles: number }[];
  zoom: string;
  current: string;
}

/** What the page view shows: page elements with their box and image sizes. */
export function probe(page: Page): Promise<PageProbe> {
  return page.evaluate(() => {
    const els = [...document.querySelectorAll<HTMLElement>("#content .page")];
    return {
      count: els.length,
      pages: els.map((el) => {
        const base = el.querySelector<HTMLCanvasElement>("canvas.base");
        return {
          page: Number(el.dataset.page),
          width: parseFloat(el.style.width),
          height: parseFloat(el.style.height),
          base: base ? [base.width, base.height] : null,
          tiles: el.querySelectorAll("canvas.tile").length,
        };
      }),
      zoom: (document.getElementById("zoom-input") as HTMLInputElement).value,
      current: (document.getElementById("page-input") as HTMLInputElement).value,
    };
  });
}

/** Page 1's box as laid out: width and height in CSS pixels. */
export async function firstPageSize(page: Page): Promise<[number, number]> {
  const p = (await probe(page)).pages.find((x) => x.page === 1);
  return p ? [p.width, p.height] : [0, 0];
}
