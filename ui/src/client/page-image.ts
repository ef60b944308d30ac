// Checks and unpacks the reply of render_page. Layout: "VLR1", width and
// height as little-endian u32, four ignored bytes, then width*height RGBA
// pixels row by row.

import type { CommandError } from "./command";

export interface PageImage {
  width: number;
  height: number;
  /** A view on the reply's own buffer, starting at byte 16. */
  pixels: Uint8ClampedArray;
}

const HEADER = 16;

function fail(detail: string): never {
  throw { code: "internal", detail } satisfies CommandError;
}

export function decodePageImage(reply: unknown): PageImage {
  let bytes: Uint8Array;
  if (reply instanceof Uint8Array) bytes = reply;
  else if (reply instanceof ArrayBuffer) bytes = new Uint8Array(reply);
  else if (ArrayBuffer.isView(reply)) bytes = new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  else fail("image too short");

  if (bytes.length < HEADER) fail("image too short");
  if (bytes[0] !== 0x56 || bytes[1] !== 0x4c || bytes[2] !== 0x52 || bytes[3] !== 0x31) {
    fail("bad image header");
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(4, true);
  const height = view.getUint32(8, true);
  // BigInt keeps the expected length exact even for absurd header values.
  const expected = BigInt(HEADER) + BigInt(width) * BigInt(height) * 4n;
  if (BigInt(bytes.length) !== expected) {
    fail(`image size ${bytes.length} != ${expected}`);
  }
  return {
    width,
    height,
    pixels: new Uint8ClampedArray(bytes.buffer, bytes.byteOffset + HEADER, bytes.length - HEADER),
  };
}
