// The reply of render_page as the page draws it. The shell sends a page image
// as a PNG (app/shell/pipeline.hpp), which the web view's image decoder turns
// into pixels off the page's thread (HTMLImageElement.decode); drawing it into
// a canvas is then a copy of ready pixels. Raw bytes in the engine's layout
// are still read: "VLR1", width and height as little-endian u32, four ignored
// bytes, then width*height RGBA pixels row by row.

import type { CommandError } from "./command";

export interface PageImage {
  width: number;
  height: number;
  /** Draws the whole image with its top left corner at 0,0. */
  drawTo(ctx: CanvasRenderingContext2D): void;
}

const HEADER = 16;

function fail(detail: string): never {
  throw { code: "internal", detail } satisfies CommandError;
}

/** Reads raw bytes in the engine's layout; the pixels stay a view on the reply's own buffer. */
export function decodeRawPageImage(reply: unknown): PageImage & { pixels: Uint8ClampedArray<ArrayBuffer> } {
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
  const pixels = new Uint8ClampedArray(bytes.buffer as ArrayBuffer, bytes.byteOffset + HEADER, bytes.length - HEADER);
  return {
    width,
    height,
    pixels,
    drawTo(ctx) {
      if (width > 0 && height > 0) ctx.putImageData(new ImageData(pixels, width, height), 0, 0);
    },
  };
}

/** Decodes a page image reply: a PNG (as a Blob) or raw bytes. */
export async function decodePageImage(reply: unknown): Promise<PageImage> {
  if (!(reply instanceof Blob)) return decodeRawPageImage(reply);
  const url = URL.createObjectURL(reply);
  const img = new Image();
  img.src = url;
  try {
    await img.decode();
  } catch (err) {
    fail(`unreadable page image: ${err instanceof Error ? err.message : String(err)}`);
  } finally {
    // The decoded image stays; only the URL goes.
    URL.revokeObjectURL(url);
  }
  return {
    width: img.naturalWidth,
    height: img.naturalHeight,
    drawTo(ctx) {
      ctx.drawImage(img, 0, 0);
    },
  };
}
