// One emulator bound to one session: output in, keys out, sizes kept equal,
// search, clipboard and drops. TerminalView renders the chrome around it.
// Each concern is a small part of its own (addons/); this class puts them together.
import { SerializeAddon } from "@xterm/addon-serialize";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { Terminal } from "@xterm/xterm";
import { ClipboardAddon } from "./addons/clipboard";
import { nextFrame, type ControllerHooks, type TerminalContext } from "./addons/context";
import { DropAddon } from "./addons/drops";
import { whenFontReady } from "./addons/fonts";
import { InputAddon } from "./addons/input";
import { emulatorOptions, SettingsAddon } from "./addons/options";
import { OutputAddon } from "./addons/output";
import { PasteUploadAddon } from "./addons/pasteUpload";
import { RendererAddon } from "./addons/renderer";
import { SearchCountAddon } from "./addons/search";
import { SizingAddon } from "./addons/sizing";
import { keys } from "../lib/keys";
import { parseOsc7 } from "./osc7";
import type { TerminalSettings } from "./settings";

export type { ControllerHooks, TerminalSize } from "./addons/context";
export { FONT_SAMPLE, firstFontFamily } from "./addons/fonts";

export interface ControllerOptions {
  sessionId: string;
  settings: TerminalSettings;
  active: boolean;
  initialData?: string;
  sessionKind: "ssh" | "local";
  os: string;
}

export class TerminalController {
  readonly term: Terminal;
  private readonly serialize = new SerializeAddon();
  private active: boolean;
  private disposed = false;
  private savedScroll = 0;
  private readonly sizing: SizingAddon;
  private readonly search: SearchCountAddon;
  private readonly renderers: RendererAddon;
  private readonly settings: SettingsAddon;
  private readonly output: OutputAddon;
  private readonly input: InputAddon;
  private readonly clipboard: ClipboardAddon;
  private readonly pasteUpload: PasteUploadAddon;
  private readonly drops: DropAddon;
  private readonly unregister: () => void;

  constructor(host: HTMLElement, container: HTMLElement, options: ControllerOptions, hooks: ControllerHooks) {
    this.active = options.active;
    this.term = new Terminal({ ...emulatorOptions(options.settings), allowProposedApi: true });
    const self = this;
    const ctx: TerminalContext = {
      term: this.term,
      host,
      container,
      sessionId: options.sessionId,
      hooks,
      get active() {
        return self.active;
      },
      get disposed() {
        return self.disposed;
      },
    };
    this.output = new OutputAddon(ctx);
    this.sizing = new SizingAddon(ctx);
    this.search = new SearchCountAddon(ctx);
    this.term.loadAddon(this.serialize);
    this.term.open(host);

    this.term.parser.registerOscHandler(7, (data) => {
      const cwd = parseOsc7(data);
      if (cwd !== undefined) hooks.onCwdChange?.(cwd);
      return true;
    });
    try {
      this.term.loadAddon(new Unicode11Addon());
      this.term.unicode.activeVersion = "11";
    } catch {
      // default widths
    }
    if (options.initialData) this.term.write(options.initialData);

    this.renderers = new RendererAddon(ctx);
    this.settings = new SettingsAddon(ctx, options.settings, this.renderers, this.sizing);
    void whenFontReady(options.settings.terminalFontFamily).then(() => this.afterFont());

    this.output.activate();
    this.input = new InputAddon(ctx, options.os);
    this.clipboard = new ClipboardAddon(ctx, this.input);
    this.pasteUpload = new PasteUploadAddon(ctx);
    this.drops = new DropAddon(ctx, options.sessionKind);
    this.input.activate([this.clipboard.keyFilter, this.search.keyFilter]);
    this.clipboard.activate();
    this.sizing.activate();
    this.search.activate();
    this.pasteUpload.activate();
    this.drops.activate();
    // From here on the page's keys can come to this view: it has an input and sends.
    this.unregister = keys.register(options.sessionId, {
      focus: () => this.term.textarea?.focus({ preventScroll: true }),
      owns: (node) => container.contains(node),
      input: (data) => this.term.input(data, true),
    });
    if (__QUORVEL_TEST_HOOK__) window.__quorvelTest?.attach(options.sessionId, this.term);
  }

  private async afterFont() {
    if (this.disposed) return;
    this.renderers.load();
    await nextFrame();
    await nextFrame();
    if (this.disposed) return;
    await this.sizing.start(() => {
      if (__QUORVEL_TEST_HOOK__) window.__quorvelTest?.started(this.term);
    });
    this.output.release();
  }

  // ---- sizes and renderer

  size() {
    return this.sizing.size();
  }

  get renderer(): "webgl" | "dom" {
    return this.renderers.renderer;
  }

  // ---- clipboard

  copy(text: string) {
    this.clipboard.copy(text);
  }

  pasteFromClipboard() {
    return this.clipboard.pasteFromClipboard();
  }

  selectAll() {
    this.term.selectAll();
  }

  clearScreen() {
    this.term.clear();
  }

  // ---- search

  find(query: string, forward: boolean) {
    this.search.find(query, forward);
  }

  closeSearch() {
    this.search.close();
  }

  // ---- visibility and settings

  setActive(active: boolean) {
    if (active === this.active) return;
    this.active = active;
    this.output.setPaced(!active);
    const viewport = this.term.element?.querySelector<HTMLElement>(".xterm-viewport");
    const textarea = this.term.textarea;
    if (!active) {
      this.savedScroll = viewport?.scrollTop ?? 0;
      // A view behind another stays in the layout, so its emulator would keep the
      // keyboard: keys typed next would go to a session the user no longer sees.
      if (textarea && document.activeElement === textarea) textarea.blur();
      return;
    }
    if (viewport) viewport.scrollTop = this.savedScroll;
    // The keys came with the switch that put this view in front (the page's key owner).
    void (async () => {
      await nextFrame();
      await nextFrame();
      if (this.disposed || !this.active) return;
      if (viewport && viewport.scrollTop !== this.savedScroll) viewport.scrollTop = this.savedScroll;
      // The status bar shows the size of the tab just shown, even when it did not change while hidden.
      this.sizing.shown();
      this.renderers.shown();
      this.settings.applyPending();
    })();
  }

  applySettings(next: TerminalSettings) {
    this.settings.apply(next);
  }

  serializeBuffer = (): string | undefined => {
    try {
      return this.serialize.serialize();
    } catch {
      return undefined;
    }
  };

  dispose() {
    this.unregister();
    if (__QUORVEL_TEST_HOOK__) window.__quorvelTest?.detach(this.term);
    this.disposed = true;
    this.settings.dispose();
    this.drops.dispose();
    this.pasteUpload.dispose();
    this.search.dispose();
    this.sizing.dispose();
    this.clipboard.dispose();
    this.output.dispose();
    this.input.dispose();
    this.renderers.dispose();
    try {
      this.serialize.dispose();
    } catch {
      // already disposed
    }
    this.term.dispose();
  }
}
