// The reply of render_page as the page draws it. The shell sends a page image
// as a PNG (app/shell/pipeline.hpp), which createImageBitmap decodes; a canvas
// of the view then takes the decoded pixels as they are (a bitmap renderer,
// no copy). Measured in the window's web view (2 MP page, two cores): the
// bitmap decoded in 17-54 ms where HTMLImageElement.decode took 53-66 ms,
// and the copy into a 2D canvas cost 1-43 ms more, the handing over 1-2 ms.
// Raw bytes in the engine's layout
// are still read: "VLR1", width and height as little-endian u32, four ignored
// bytes, then width*height RGBA pixels row by row.

import type { CommandError } from "./command";

export interface PageImage {
  width: number;
  height: number;
  /** Draws the whole image with its top left corner at 0,0. */
  drawTo(ctx: CanvasRenderingContext2D): void;
  /**
   * Hands the decoded pixels to a fresh canvas without copying them; false
   * where that is not possible (the caller then draws). Once only.
   */
  showIn?(canvas: HTMLCanvasElement): boolean;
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

function bitmapImage(bitmap: ImageBitmap): PageImage {
  return {
    width: bitmap.width,
    height: bitmap.height,
    drawTo(ctx) {
      ctx.drawImage(bitmap, 0, 0);
      bitmap.close();
    },
    showIn(canvas) {
      const renderer = canvas.getContext("bitmaprenderer", { alpha: false });
      if (!renderer) return false;
      renderer.transferFromImageBitmap(bitmap);
      return true;
    },
  };
}

/** Decodes a page image reply: a PNG (as a Blob) or raw bytes. */
export async function decodePageImage(reply: unknown): Promise<PageImage> {
  if (!(reply instanceof Blob)) return decodeRawPageImage(reply);
  if (typeof createImageBitmap === "function") {
    try {
      return bitmapImage(await createImageBitmap(reply));
    } catch (err) {
      fail(`unreadable page image: ${err instanceof Error ? err.message : String(err)}`);
    }
  }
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
