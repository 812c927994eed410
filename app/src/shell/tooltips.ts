// Tooltips drawn by the page for every element with a title, and for every text the
// layout cut short with an ellipsis (its whole text). The window's own
// tooltip stays on screen until the pointer moves, even once the control under it
// has gone (a closed tab, a closed panel); this one goes with its control.
//
// While the pointer is over a titled element its title is held here (so the
// window shows no tooltip of its own) and put back when the pointer leaves.

export const TOOLTIP_DELAY_MS = 500;
const GAP = 16;
const EDGE = 4;

interface Held {
  el: HTMLElement;
  text: string;
  // The accessible name the title gave, kept while the title is held.
  addedLabel: boolean;
  // A text cut with an ellipsis: its whole text shows, and there is no title to hold.
  cut?: boolean;
}

// How far up from the element under the pointer a cut text is looked for (the text's
// own element, or the one that cuts the spans inside it).
const CUT_DEPTH = 3;

export function installTooltips(doc: Document = document): () => void {
  const win = doc.defaultView ?? window;
  let held: Held | undefined;
  let tip: HTMLDivElement | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let pointer = { x: 0, y: 0 };
  const observer = new MutationObserver(() => check());

  const gone = (el: HTMLElement) => !el.isConnected || el.getClientRects().length === 0;

  const take = (el: HTMLElement) => {
    const text = el.getAttribute("title") ?? "";
    el.removeAttribute("title");
    let addedLabel = false;
    if (!el.hasAttribute("aria-label") && !el.hasAttribute("aria-labelledby") && (el.textContent ?? "").trim() === "") {
      el.setAttribute("aria-label", text);
      addedLabel = true;
    }
    held = { el, text, addedLabel };
    observer.observe(doc.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ["title", "style", "class", "hidden"] });
    timer = setTimeout(show, TOOLTIP_DELAY_MS);
  };

  const hide = () => {
    if (timer) clearTimeout(timer);
    timer = undefined;
    tip?.remove();
    tip = undefined;
  };

  const release = () => {
    hide();
    observer.disconnect();
    const h = held;
    held = undefined;
    if (!h || h.cut) return;
    if (h.addedLabel && h.el.getAttribute("aria-label") === h.text) h.el.removeAttribute("aria-label");
    if (!h.el.hasAttribute("title")) h.el.setAttribute("title", h.text);
  };

  const show = () => {
    timer = undefined;
    if (!held || gone(held.el) || held.text.trim() === "") return;
    tip = doc.createElement("div");
    tip.className = "qv-tooltip";
    tip.setAttribute("role", "tooltip");
    tip.setAttribute("data-tooltip", "");
    tip.textContent = held.text;
    doc.body.appendChild(tip);
    place();
  };

  // Below and right of the pointer as the desktop puts it, kept inside the window.
  const place = () => {
    if (!tip) return;
    const w = tip.offsetWidth;
    const h = tip.offsetHeight;
    const vw = win.innerWidth;
    const vh = win.innerHeight;
    let x = Math.min(pointer.x, vw - w - EDGE);
    let y = pointer.y + GAP;
    if (y + h > vh - EDGE) y = pointer.y - h - EDGE;
    x = Math.max(EDGE, x);
    y = Math.max(EDGE, y);
    tip.style.left = `${x}px`;
    tip.style.top = `${y}px`;
  };

  // The page changed while a title is held: a control that went takes its tooltip
  // with it; a title the page set anew is held in its place.
  const check = () => {
    const h = held;
    if (!h) return;
    if (h.cut) {
      if (gone(h.el)) release();
      return;
    }
    if (gone(h.el)) {
      release();
      return;
    }
    const fresh = h.el.getAttribute("title");
    if (fresh === null) return;
    h.el.removeAttribute("title");
    if (h.addedLabel && h.el.getAttribute("aria-label") === h.text) h.el.setAttribute("aria-label", fresh);
    h.text = fresh;
    if (tip) tip.textContent = fresh;
  };

  const titled = (target: EventTarget | null): HTMLElement | null => {
    if (!(target instanceof win.Element)) return null;
    const el = target.closest<HTMLElement>("[title]");
    // A frame's title names it for assistive technology; it shows no tooltip.
    if (!el || el.tagName === "IFRAME") return null;
    return el;
  };

  // A name the layout cut short (text-overflow: ellipsis, and more text than room).
  const cutText = (target: EventTarget | null): HTMLElement | null => {
    let el = target instanceof win.HTMLElement ? target : null;
    for (let depth = 0; el && depth < CUT_DEPTH; depth++, el = el.parentElement) {
      if (el.scrollWidth > el.clientWidth && win.getComputedStyle(el).textOverflow === "ellipsis") return el;
    }
    return null;
  };

  const onOver = (e: PointerEvent) => {
    pointer = { x: e.clientX, y: e.clientY };
    // Within the held element (a child without a title of its own) it stays.
    if (held && e.target instanceof win.Node && held.el.contains(e.target)) return;
    release();
    const el = titled(e.target);
    if (el) return take(el);
    const cut = cutText(e.target);
    const text = cut?.textContent?.trim() ?? "";
    if (!cut || text === "") return;
    held = { el: cut, text, addedLabel: false, cut: true };
    observer.observe(doc.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ["style", "class", "hidden"] });
    timer = setTimeout(show, TOOLTIP_DELAY_MS);
  };
  const onMove = (e: PointerEvent) => {
    pointer = { x: e.clientX, y: e.clientY };
  };
  const onOut = (e: PointerEvent) => {
    if (!held) return;
    const to = e.relatedTarget;
    if (to instanceof win.Node && held.el.contains(to)) return;
    release();
  };

  doc.addEventListener("pointerover", onOver, true);
  doc.addEventListener("pointermove", onMove, true);
  doc.addEventListener("pointerout", onOut, true);
  // As the desktop's own: a press or a key ends the tooltip (the title stays held
  // until the pointer leaves), and so does scrolling what holds the control.
  const onScroll = (e: Event) => {
    if (held && e.target instanceof win.Node && e.target.contains(held.el)) hide();
  };
  const ends: [EventTarget, string, (e: Event) => void][] = [
    [doc, "pointerdown", hide],
    [doc, "keydown", hide],
    [doc, "wheel", hide],
    [doc, "scroll", onScroll],
    [win, "blur", release],
  ];
  for (const [t, type, fn] of ends) t.addEventListener(type, fn, true);
  return () => {
    release();
    doc.removeEventListener("pointerover", onOver, true);
    doc.removeEventListener("pointermove", onMove, true);
    doc.removeEventListener("pointerout", onOut, true);
    for (const [t, type, fn] of ends) t.removeEventListener(type, fn, true);
  };
}
