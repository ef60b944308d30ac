import { describe, expect, it } from "vitest";
import { CloseGuard } from "../../src/frame/closing";

/** A keeper whose answer the test gives later. */
function pending() {
  let answer: (drop: boolean) => void = () => {};
  const asked: string[] = [];
  const keeper = () => {
    asked.push("asked");
    return new Promise<boolean>((resolve) => (answer = resolve));
  };
  return { keeper, asked, answer: (drop: boolean) => answer(drop) };
}

describe("CloseGuard", () => {
  it("asks each keeper in turn and closes only when all let go", async () => {
    const guard = new CloseGuard();
    const order: string[] = [];
    let keepSecond = true;
    guard.hold(async () => (order.push("first"), true));
    guard.hold(async () => (order.push("second"), !keepSecond));
    const third = guard.hold(async () => (order.push("third"), true));
    let closed = 0;
    expect(await guard.request(() => closed++)).toBe(false);
    expect(order).toEqual(["first", "second"]);
    expect(closed).toBe(0);

    keepSecond = false;
    third();
    order.length = 0;
    expect(await guard.request(() => closed++)).toBe(true);
    expect(order).toEqual(["first", "second"]);
    expect(closed).toBe(1);
  });

  it("ignores a request while it asks, and keeps the work when a question fails", async () => {
    const guard = new CloseGuard();
    const question = pending();
    const release = guard.hold(question.keeper);
    let closed = 0;
    const first = guard.request(() => closed++);
    expect(await guard.request(() => closed++)).toBe(false);
    expect(question.asked).toHaveLength(1);
    question.answer(false);
    expect(await first).toBe(false);
    expect(closed).toBe(0);

    release();
    guard.hold(() => Promise.reject(new Error("no dialog")));
    expect(await guard.request(() => closed++)).toBe(false);
    expect(closed).toBe(0);
  });
});
