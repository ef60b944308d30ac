// The one way the page reaches the native side. Both hosts (the window's
// custom scheme and the loopback test host) answer the same root-relative
// URLs: application commands under /ipc/, the shell's own under /shell/.
// Every failure, whatever its shape, leaves here as a CommandError.

export interface CommandError {
  code: string;
  detail: string;
  /** The 0-based page a "page_damaged" failure names, when pages are the cause (the first of them). */
  page?: number;
  /**
   * A refused save names every page of its output that draws something that
   * cannot be read: the runs they form, [first, last] 0-based and ascending
   * (the first few runs of them).
   */
  pages?: [number, number][];
  /** How many pages the whole list of runs holds. */
  pages_named?: number;
  /** Whether the other pages are saved with every named page left out (false where none would be left). */
  others_save?: boolean;
}

/** The pages a failure names, as a refusal's text needs them. */
export type RefusedPages = Pick<CommandError, "page" | "pages" | "pages_named" | "others_save">;

export function isCommandError(value: unknown): value is CommandError {
  return typeof value === "object" && value !== null && typeof (value as { code?: unknown }).code === "string";
}

function textForm(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message || String(value);
  if (typeof value === "object" && value !== null) {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

/** An object with a text `code` passes unchanged; anything else is "internal". */
export function toCommandError(value: unknown): CommandError {
  if (isCommandError(value)) return value;
  return { code: "internal", detail: textForm(value) };
}

export type CommandReply = unknown;

/** Large byte replies that pack well come deflated; see app/shell/pipeline.hpp. */
export const DEFLATED_BYTES = "application/vnd.vellora.bytes+deflate";

async function readReply(response: Response): Promise<unknown> {
  const type = response.headers.get("content-type") ?? "";
  if (response.ok && type.startsWith("application/octet-stream")) {
    return new Uint8Array(await response.arrayBuffer());
  }
  // A page image: its PNG goes to the image decoder as it came (page-image.ts).
  if (response.ok && type.startsWith("image/png")) return await response.blob();
  if (response.ok && type.startsWith(DEFLATED_BYTES) && response.body) {
    try {
      const inflated = new Response(response.body.pipeThrough(new DecompressionStream("deflate")));
      return new Uint8Array(await inflated.arrayBuffer());
    } catch (err) {
      // Not a CommandError whatever its shape (Node's zlib errors carry a `code`).
      throw { code: "internal", detail: `unreadable packed reply: ${textForm(err)}` } satisfies CommandError;
    }
  }
  const text = await response.text();
  if (text === "") return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    // A body that is not JSON is reported as the text it is.
  }
  if (response.ok) {
    throw { code: "internal", detail: `unreadable reply: ${text.slice(0, 200)}` } satisfies CommandError;
  }
  return text;
}

async function post(path: string, args: unknown, signal?: AbortSignal): Promise<unknown> {
  let response: Response;
  let value: unknown;
  try {
    response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
      cache: "no-store",
      signal,
    });
    value = await readReply(response);
  } catch (err) {
    throw toCommandError(err);
  }
  if (!response.ok) throw toCommandError(value);
  return value;
}

/**
 * Calls the application command `name` with one argument object. Resolves
 * with the JSON reply (null for commands without a value), raw bytes, or for
 * page images a PNG Blob; rejects with a CommandError.
 */
export function invokeCommand(name: string, args: object = {}, signal?: AbortSignal): Promise<CommandReply> {
  return post(`/ipc/${encodeURIComponent(name)}`, args, signal);
}

/** Calls one of the shell's own commands (dialogs, events, window title). */
export function invokeShell(name: string, args: object = {}, signal?: AbortSignal): Promise<CommandReply> {
  return post(`/shell/${encodeURIComponent(name)}`, args, signal);
}
