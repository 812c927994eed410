// A recording stand-in for the shell's binding, installed fresh for each test.
import { afterEach, beforeEach } from "vitest";
import type { BridgeEvent, QuorvelBridge } from "../../src/lib/bridge";

// Remembers every invocation with the exact JSON the shell would receive, and
// delivers events to the listeners of their name.
export class RecordingBridge implements QuorvelBridge {
  readonly label = "main";
  readonly os = "linux";
  calls: { cmd: string; args: Record<string, unknown>; wire: string }[] = [];
  listeners = new Map<string, Set<(e: BridgeEvent) => unknown>>();
  unlistenCalls = 0;
  reply: (cmd: string) => Promise<unknown> = () => Promise.resolve(null);

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args, wire: JSON.stringify(args) });
    return this.reply(cmd);
  }

  listen<T>(event: string, handler: (e: BridgeEvent<T>) => unknown) {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    const h = handler as (e: BridgeEvent) => unknown;
    set.add(h);
    return Promise.resolve(() => {
      this.unlistenCalls++;
      set.delete(h);
    });
  }

  // Handlers run at once, in order; the promise settles when async ones have.
  async emit(event: string, payload: unknown) {
    await Promise.all(this.deliver(event, payload));
  }

  // What each handler answered, as the shell's binding sees it.
  deliver(event: string, payload: unknown): unknown[] {
    return [...(this.listeners.get(event) ?? [])].map((h) => h({ event, payload }));
  }

  listenCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  last() {
    return this.calls[this.calls.length - 1];
  }
}

// A new RecordingBridge as the page's binding before each test, gone after it.
export function installBridge(after?: () => void): () => RecordingBridge {
  let current = new RecordingBridge();
  beforeEach(() => {
    current = new RecordingBridge();
    (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__ = current;
  });
  afterEach(() => {
    delete (globalThis as { __QUORVEL__?: QuorvelBridge }).__QUORVEL__;
    after?.();
  });
  return () => current;
}
