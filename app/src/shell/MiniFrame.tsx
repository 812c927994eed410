// The outer frame of a mini window: a 32 px title bar and the terminal area.
import type { ReactNode } from "react";

export const MINI_TITLE_BAR_HEIGHT = 32;

export interface MiniFrameProps {
  title?: ReactNode;
  controls?: ReactNode;
  content?: ReactNode;
}

export function MiniFrame({ title, controls, content }: MiniFrameProps) {
  return (
    <div data-region="miniWindow" className="flex h-full w-full flex-col overflow-hidden">
      <header
        data-region="titleBar"
        className="flex shrink-0 items-center select-none"
        style={{ height: MINI_TITLE_BAR_HEIGHT, background: "var(--bg-titlebar)", color: "var(--text-titlebar)" }}
      >
        <div data-region="title" className="min-w-0 flex-1 truncate px-3" style={{ fontSize: 12 }}>
          {title}
        </div>
        <div data-region="windowControls" className="flex h-full shrink-0">
          {controls}
        </div>
      </header>
      <section data-region="content" className="relative min-h-0 flex-1" style={{ background: "var(--bg-terminal)" }}>
        {content}
      </section>
    </div>
  );
}
