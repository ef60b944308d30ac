// Imports between the page's folders run one way: the frame never reaches back
// into the tools it hosts, and no two folders import each other, directly or
// through a third.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "../../src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return path.endsWith(".ts") ? [path] : [];
  });
}

/** The folder (or top-level file) a module belongs to. */
const unit = (path: string) => relative(SRC, path).split("/")[0] ?? "";

/** Folder-to-folder arrows, from every relative import and export of the tree. */
function arrows(): Map<string, Set<string>> {
  const graph = new Map<string, Set<string>>();
  for (const file of sources(SRC)) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/(?:from|import)\s+"(\.[^"]+)"/g)) {
      const target = normalize(join(dirname(file), m[1] ?? ""));
      if (target.endsWith(".css")) continue;
      const [from, to] = [unit(file), unit(target)];
      if (from === to) continue;
      if (!graph.has(from)) graph.set(from, new Set());
      graph.get(from)?.add(to);
    }
  }
  return graph;
}

function reaches(graph: Map<string, Set<string>>, from: string, to: string): boolean {
  const seen = new Set<string>();
  const stack = [...(graph.get(from) ?? [])];
  while (stack.length > 0) {
    const at = stack.pop() as string;
    if (at === to) return true;
    if (seen.has(at)) continue;
    seen.add(at);
    stack.push(...(graph.get(at) ?? []));
  }
  return false;
}

describe("imports of the page's folders", () => {
  const graph = arrows();

  it("keep the frame free of the tools it hosts", () => {
    for (const tool of ["organizer", "signing", "tools"]) {
      expect(reaches(graph, "frame", tool), `frame reaches ${tool}`).toBe(false);
    }
    expect([...(graph.get("main.ts") ?? [])]).toEqual(
      expect.arrayContaining(["frame", "organizer", "signing", "tools"]),
    );
  });

  it("have no cycle between folders", () => {
    const cycles = [...graph.keys()].filter((folder) => reaches(graph, folder, folder));
    expect(cycles).toEqual([]);
  });
});
