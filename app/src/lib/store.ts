// The page's one store idiom: a value replaced whole, listeners told after each
// change, and a hook through which a component reads the slice it shows.
import { useRef, useSyncExternalStore } from "react";

export type Listener = () => void;

export class Store<T> {
  private value: T;
  private listeners = new Set<Listener>();

  constructor(initial: T) {
    this.value = initial;
  }

  get = (): T => this.value;

  // A value identical to the one held tells no one.
  set(next: T): void {
    if (Object.is(next, this.value)) return;
    this.value = next;
    for (const l of [...this.listeners]) l();
  }

  update(fn: (current: T) => T): void {
    this.set(fn(this.value));
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
}

// `current` with the members of `patch` laid over it; `current` itself when
// every member given is already identical, so a store's set tells no one.
export function merged<T extends object>(current: T, patch: Partial<T>): T {
  const same = (Object.keys(patch) as (keyof T)[]).every((k) => Object.is(patch[k], current[k]));
  return same ? current : { ...current, ...patch };
}

export type Equality<S> = (a: S, b: S) => boolean;

// Equal when both hold the same keys with identical values (arrays item by item).
export function shallowEqual<S>(a: S, b: S): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

const whole = <T>(v: T) => v as unknown;

export interface SliceMemo<T, S> {
  current: { store: Store<T>; select: (value: T) => S; value: T; slice: S } | null;
}

// What useStore hands React as the snapshot: the same slice for as long as the
// store's value and the selector are the same, and the previous slice when the
// new one is equal to it.
export function readSlice<T, S>(memo: SliceMemo<T, S>, store: Store<T>, select: (value: T) => S, equal: Equality<S>): S {
  const value = store.get();
  const m = memo.current;
  if (m && m.store === store && m.select === select && Object.is(m.value, value)) return m.slice;
  const next = select(value);
  const slice = m && m.store === store && equal(m.slice, next) ? m.slice : next;
  memo.current = { store, select, value, slice };
  return slice;
}

// The component re-renders only when its slice changes: the slice is compared
// with the previous one by `equal` (Object.is unless given). A selector that
// builds a new object or array on every call therefore re-renders on every
// change of the store; give it `shallowEqual` (or its own test). The slice is
// kept while the store's value and the selector stay the same, so such a
// selector never makes React render again and again.
export function useStore<T>(store: Store<T>): T;
export function useStore<T, S>(store: Store<T>, select: (value: T) => S, equal?: Equality<S>): S;
export function useStore<T, S>(store: Store<T>, select: (value: T) => S = whole as (value: T) => S, equal: Equality<S> = Object.is): S {
  const memo = useRef<SliceMemo<T, S>["current"]>(null);
  const read = () => readSlice(memo, store, select, equal);
  return useSyncExternalStore(store.subscribe, read, read);
}
