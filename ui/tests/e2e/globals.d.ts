import type * as api from "../../src/api";

declare global {
  interface Window {
    vl: typeof api;
    [key: string]: unknown;
  }
}
