// Injected into pages under test: the page's own shared modules as `window.vl`.
import * as api from "../../src/api";

(window as unknown as { vl: typeof api }).vl = api;
