// What a part of the terminal view installed, taken down again in reverse order.
export interface Disposable {
  dispose(): void;
}

export class Disposables {
  private readonly items: (() => void)[] = [];
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();

  add(d: Disposable | (() => void)) {
    this.items.push(typeof d === "function" ? d : () => d.dispose());
  }

  listen<K extends keyof HTMLElementEventMap>(
    target: HTMLElement | Window,
    type: K,
    fn: (e: HTMLElementEventMap[K]) => void,
    capture = false,
  ) {
    target.addEventListener(type, fn as EventListener, capture);
    this.add(() => target.removeEventListener(type, fn as EventListener, capture));
  }

  // Runs fn after ms unless disposed first.
  timeout(ms: number, fn: () => void) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  dispose() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    for (const d of this.items.splice(0).reverse()) d();
  }
}
