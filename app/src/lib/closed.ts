// Calls `onClosed` in the commit that takes away what `open` showed, before that is
// painted: the keys that were typed into it then have somewhere to go before the next key.
import { useLayoutEffect, useRef } from "react";

export function useClosed(open: boolean, onClosed: (() => void) | undefined) {
  const wasOpen = useRef(open);
  const latest = useRef(onClosed);
  useLayoutEffect(() => {
    latest.current = onClosed;
  });
  useLayoutEffect(() => {
    if (wasOpen.current && !open) latest.current?.();
    wasOpen.current = open;
  }, [open]);
}
