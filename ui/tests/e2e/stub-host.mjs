#!/usr/bin/env node
// Development stand-in for the native test host: serves ui/dist under the
// same policy and answers a handful of commands the way TRANSPORT describes.
// The committed browser tests run against the real test host; this exists
// only so the page can be worked on before that host is built.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../dist");
const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "font-src 'self'",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-src 'none'",
].join("; ");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

const listeners = new Map();
let nextId = 1;
let queue = [];
let waiting = [];
const dialogAnswers = [];
const docs = new Map();

function flush() {
  const names = new Set([...listeners.values()]);
  const ready = queue.filter((e) => names.has(e.event));
  queue = [];
  if (ready.length === 0) return;
  const w = waiting;
  waiting = [];
  if (w.length === 0) {
    queue = ready;
    return;
  }
  for (const send of w) send(ready);
}

function json(res, status, value) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

function image(width, height) {
  const buf = Buffer.alloc(16 + width * height * 4, 255);
  buf.write("VLR1", 0, "latin1");
  buf.writeUInt32LE(width, 4);
  buf.writeUInt32LE(height, 8);
  buf.writeUInt32LE(0, 12);
  return buf;
}

function ipc(name, args, res) {
  switch (name) {
    case "get_settings":
      return json(res, 200, {
        theme: "system",
        auto_reload: true,
        night: false,
        sign_timestamp: false,
        sign_timestamp_url: "http://timestamp.example/",
        sign_ltv: false,
        sign_reason: "",
        sign_location: "",
      });
    case "report_mark":
    case "save_settings":
    case "cancel_render":
    case "close_document":
      return json(res, 200, null);
    case "startup_document":
      return json(res, 200, null);
    case "take_pending_paths":
      return json(res, 200, []);
    case "open_document": {
      if (typeof args.path !== "string") return json(res, 400, "invalid args `path` for command `open_document`");
      if (!fs.existsSync(args.path)) return json(res, 400, { code: "file_not_found", detail: "no such file" });
      const id = docs.size + 1;
      docs.set(id, args.path);
      return json(res, 200, {
        doc_id: id,
        page_count: 1,
        page_sizes: [[200, 100]],
        title: null,
        file_name: path.basename(args.path),
        file_size: 1,
        permissions: { print: true, copy: true, organize: true, full: true },
        signatures: 0,
      });
    }
    case "render_page": {
      const r = args.request;
      if (!r || !docs.has(r.doc))
        return json(res, 400, { code: "document_not_open", detail: `document ${r?.doc} is not open` });
      if (r.page >= 1) return json(res, 400, { code: "page_out_of_range", detail: `page ${r.page} of 1` });
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return res.end(image(r.page_width, r.page_height));
    }
    default:
      return json(res, 400, `command ${name} not found`);
  }
}

function shell(name, args, res) {
  switch (name) {
    case "listen": {
      const id = nextId++;
      listeners.set(id, args.event);
      flush();
      return json(res, 200, { id });
    }
    case "unlisten":
      listeners.delete(args.id);
      return json(res, 200, null);
    case "set_title":
      return json(res, 200, null);
    case "open_dialog":
      return json(res, 200, dialogAnswers.length ? dialogAnswers.shift() : null);
    case "poll_events": {
      const timer = setTimeout(() => {
        waiting = waiting.filter((w) => w !== send);
        json(res, 200, []);
      }, 20000);
      const send = (list) => {
        clearTimeout(timer);
        json(res, 200, list);
      };
      waiting.push(send);
      flush();
      return;
    }
    default:
      return json(res, 400, `shell command ${name} not allowed`);
  }
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (req.method === "POST") {
    let body = "";
    req.on("data", (c) => {
      body += c;
    });
    req.on("end", () => {
      let args = {};
      try {
        args = body ? JSON.parse(body) : {};
      } catch {
        return json(res, 400, "bad json");
      }
      const [, kind, name] = url.pathname.split("/");
      if (kind === "ipc") return ipc(name, args, res);
      if (kind === "shell") return shell(name, args, res);
      if (kind === "test" && name === "dialog") {
        dialogAnswers.push(...args.answers);
        return json(res, 200, null);
      }
      if (kind === "test" && name === "event") {
        queue.push({ event: args.event, payload: args.payload ?? null });
        flush();
        return json(res, 200, null);
      }
      json(res, 404, "not found");
    });
    return;
  }
  const rel = url.pathname === "/" ? "/index.html" : url.pathname;
  const file = path.join(dist, rel);
  if (!file.startsWith(dist) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, {
    "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream",
    "Content-Security-Policy": CSP,
  });
  res.end(fs.readFileSync(file));
});

server.listen(Number(process.argv[process.argv.indexOf("--port") + 1] || 0) || 0, "127.0.0.1", () => {
  console.log(`listening http://127.0.0.1:${server.address().port}/`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
