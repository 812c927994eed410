import { describe, expect, it } from "vitest";
import { Store, merged, readSlice, shallowEqual, type SliceMemo } from "../src/lib/store";

describe("store", () => {
  it("tells its listeners of each change, not of a value identical to the one held", () => {
    const store = new Store<{ n: number } | number>(0);
    const seen: unknown[] = [];
    const un = store.subscribe(() => seen.push(store.get()));
    store.set(0);
    store.set(-0);
    store.update((v) => (v as number) + 1);
    store.set(1);
    const obj = { n: 1 };
    store.set(obj);
    store.set(obj);
    store.set({ n: 1 });
    store.set(NaN);
    store.set(NaN);
    un();
    store.set(2);
    expect(seen).toStrictEqual([-0, 1, { n: 1 }, { n: 1 }, NaN]);
  });

  it("a listener that leaves while the listeners are told does not stop the others", () => {
    const store = new Store(0);
    const seen: string[] = [];
    const unA = store.subscribe(() => {
      seen.push("a");
      unA();
    });
    store.subscribe(() => seen.push("b"));
    store.set(1);
    store.set(2);
    expect(seen).toStrictEqual(["a", "b", "b"]);
  });

  it("merges a patch, keeping the value itself when nothing in it differs", () => {
    const v = { a: 1, b: [1] };
    expect(merged(v, { a: 1, b: v.b })).toBe(v);
    expect(merged(v, {})).toBe(v);
    expect(merged(v, { a: 2 })).toStrictEqual({ a: 2, b: [1] });
    expect(merged(v, { b: [1] })).not.toBe(v);
  });

  it.each([
    [{ a: 1, b: "x" }, { a: 1, b: "x" }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: {} }, { a: {} }, false],
    [[1, 2], [1, 2], true],
    [[1, 2], { 0: 1, 1: 2 }, false],
    [null, null, true],
    [null, {}, false],
    [1, 1, true],
  ])("shallowEqual(%j, %j) is %s", (a, b, equal) => {
    expect(shallowEqual(a, b)).toBe(equal);
  });
});

describe("a component's slice", () => {
  const setup = () => {
    const store = new Store({ sessions: ["a"], progress: 0 });
    const memo: SliceMemo<{ sessions: string[]; progress: number }, unknown> = { current: null };
    return { store, memo };
  };

  it("stays the same object while the store's value does, even from a selector that builds a new one", () => {
    const { store, memo } = setup();
    const select = (s: { sessions: string[] }) => ({ count: s.sessions.length });
    const first = readSlice(memo, store, select, Object.is);
    // React reads the snapshot again and again; a new object each time would make it render forever.
    expect(readSlice(memo, store, select, Object.is)).toBe(first);
    store.update((s) => ({ ...s, progress: 1 }));
    // Another value: Object.is sees a new object, shallowEqual the same slice.
    expect(readSlice(memo, store, select, Object.is)).not.toBe(first);
    const kept = readSlice(memo, store, select, shallowEqual);
    store.update((s) => ({ ...s, progress: 2 }));
    expect(readSlice(memo, store, select, shallowEqual)).toBe(kept);
  });

  it("changes only when the selected part does", () => {
    const { store, memo } = setup();
    const select = (s: { sessions: string[] }) => s.sessions;
    const first = readSlice(memo, store, select, Object.is);
    store.update((s) => ({ ...s, progress: 50 }));
    expect(readSlice(memo, store, select, Object.is)).toBe(first);
    store.update((s) => ({ ...s, sessions: ["a", "b"] }));
    expect(readSlice(memo, store, select, Object.is)).toStrictEqual(["a", "b"]);
  });

  it("follows a new selector at once (one that depends on the component's props)", () => {
    const { store, memo } = setup();
    expect(readSlice(memo, store, (s) => s.sessions.includes("a"), Object.is)).toBe(true);
    expect(readSlice(memo, store, (s) => s.sessions.includes("b"), Object.is)).toBe(false);
  });
});
