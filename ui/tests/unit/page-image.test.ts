import { describe, expect, it } from "vitest";
import { decodeRawPageImage } from "../../src/client/page-image";

function image(width: number, height: number, extra = 0): Uint8Array {
  const bytes = new Uint8Array(16 + width * height * 4 + extra);
  bytes.set([0x56, 0x4c, 0x52, 0x31]);
  const view = new DataView(bytes.buffer);
  view.setUint32(4, width, true);
  view.setUint32(8, height, true);
  view.setUint32(12, 0xdeadbeef, true); // ignored
  for (let i = 16; i < 16 + width * height * 4; i++) bytes[i] = i & 0xff;
  return bytes;
}

function failure(reply: unknown): unknown {
  try {
    decodeRawPageImage(reply);
  } catch (err) {
    return err;
  }
  return "no failure";
}

describe("decodeRawPageImage", () => {
  it("unpacks a real-shaped image without copying the pixels", () => {
    const bytes = image(3, 2);
    const result = decodeRawPageImage(bytes);
    expect(result.width).toBe(3);
    expect(result.height).toBe(2);
    expect(result.pixels.length).toBe(24);
    expect(result.pixels.buffer).toBe(bytes.buffer);
    expect(result.pixels.byteOffset).toBe(16);
    expect(Array.from(result.pixels.slice(0, 4))).toEqual([16, 17, 18, 19]);
    // Writing through the view changes the reply itself: same memory.
    result.pixels[0] = 1;
    expect(bytes[16]).toBe(1);
  });

  it("honours a view that starts inside a larger buffer", () => {
    const inner = image(1, 1);
    const outer = new Uint8Array(inner.length + 8);
    outer.set(inner, 8);
    const result = decodeRawPageImage(outer.subarray(8));
    expect(result.width).toBe(1);
    expect(result.pixels.byteOffset).toBe(24);
  });

  it.each([
    ["empty", new Uint8Array(0), "image too short"],
    ["15 bytes", image(1, 1).slice(0, 15), "image too short"],
    ["not bytes at all", { width: 1 }, "image too short"],
    [
      "bad header",
      (() => {
        const b = image(1, 1);
        b[3] = 0x32;
        return b;
      })(),
      "bad image header",
    ],
    ["one byte short", image(4, 3).slice(0, 16 + 4 * 3 * 4 - 1), "image size 63 != 64"],
    ["one byte long", image(4, 3, 1), "image size 65 != 64"],
    ["header only for 2x2", image(2, 2).slice(0, 16), "image size 16 != 32"],
  ])("%s fails as internal", (_name, reply, detail) => {
    expect(failure(reply)).toEqual({ code: "internal", detail });
  });

  it("states the exact expected length for huge dimensions", () => {
    const bytes = image(0, 0);
    new DataView(bytes.buffer).setUint32(4, 0xffffffff, true);
    new DataView(bytes.buffer).setUint32(8, 0xffffffff, true);
    expect(failure(bytes)).toEqual({
      code: "internal",
      detail: `image size 16 != ${16n + 0xffffffffn * 0xffffffffn * 4n}`,
    });
  });

  it("accepts an empty image of 0 x 0", () => {
    expect(decodeRawPageImage(image(0, 0).buffer)).toMatchObject({ width: 0, height: 0 });
  });
});
