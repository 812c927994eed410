// A value that React reads through useSyncExternalStore: replaced whole,
// listeners told after each replacement.
export class Snapshot<T> {
  private listeners = new Set<() => void>();
  constructor(private value: T) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get = (): T => this.value;

  set(value: T) {
    this.value = value;
    for (const l of [...this.listeners]) l();
  }
}

// Subscriptions made before a store was destroyed are let go as they arrive.
export class Listening {
  private unlisteners: (() => void)[] = [];
  private stopped = false;

  add(pending: Promise<() => void>) {
    void pending.then(
      (un) => (this.stopped ? un() : this.unlisteners.push(un)),
      () => {},
    );
  }

  stop() {
    this.stopped = true;
    for (const un of this.unlisteners.splice(0)) un();
  }
}

// A store fed by events from start() until destroy(); start() may run again
// (React's development mount runs effects twice).
export abstract class EventFed {
  private listening: Listening | null = null;

  protected abstract listen(l: Listening): void;

  start() {
    this.listening?.stop();
    this.listening = new Listening();
    this.listen(this.listening);
  }

  destroy() {
    this.listening?.stop();
    this.listening = null;
  }
}
