import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const source = readFileSync(new URL("../../public/theme-boot.js", import.meta.url), "utf8");

/** Runs the boot script against a stand-in window; returns the attribute it set. */
function boot(stored: string | null | Error): string | null {
  let attr: string | null = null;
  const storage = {
    getItem(key: string) {
      if (stored instanceof Error) throw stored;
      return key === "vellora.theme" ? stored : null;
    },
  };
  const window = { localStorage: storage };
  const document = {
    documentElement: {
      setAttribute(name: string, value: string) {
        if (name === "data-theme") attr = value;
      },
    },
  };
  new Function("window", "document", source)(window, document);
  return attr;
}

describe("theme boot script", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", null],
    ["Dark", null],
    ["LIGHT", null],
    ["dark ", null],
    ["", null],
    [null, null],
  ])("stored %j sets %j", (stored, attr) => {
    expect(boot(stored)).toBe(attr);
  });

  it("swallows a storage failure and leaves the attribute unset", () => {
    expect(boot(new Error("SecurityError"))).toBeNull();
  });
});
