// Geometry of dragging a tab out of the strip.

export const DRAG_START_PX = 5;
export const OUTSIDE_MARGIN_PX = 40;
export const MINI_WINDOW_SIZE = { width: 800, height: 500 };

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export const dragStarts = (dx: number, dy: number) => Math.hypot(dx, dy) >= DRAG_START_PX;

// Outside means more than the margin beyond the strip on any side.
export function isOutside(x: number, y: number, r: Rect, margin = OUTSIDE_MARGIN_PX): boolean {
  return x < r.left - margin || x > r.right + margin || y < r.top - margin || y > r.bottom + margin;
}

// The new window's top-left corner from the pointer's screen position.
export const miniWindowPosition = (screenX: number, screenY: number) => ({ x: screenX - 100, y: screenY - 20 });
