import { defineConfig } from "@playwright/test";

// Debian's Chromium, never a downloaded browser. The networking flags keep it
// from trying hosts this machine cannot reach; each launch gets a fresh
// temporary profile.
export default defineConfig({
  testDir: "tests/e2e",
  testMatch: "**/*.spec.ts",
  fullyParallel: false,
  workers: 2,
  retries: 0,
  // Generous waits: the tests share a machine with other builds, where the
  // first page image of a test host was measured at up to 5 s under load.
  // Two suites pinned to the same four cores beside other builds (load ~45)
  // took 58 s for a test that takes 40 s at load ~25, and 15 s for three
  // 300-dpi page images: the bounds only end a run that is already failing.
  timeout: 180_000,
  expect: { timeout: 45_000 },
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    headless: true,
    launchOptions: {
      executablePath: process.env.VL_CHROMIUM ?? "/usr/bin/chromium",
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    },
  },
});
