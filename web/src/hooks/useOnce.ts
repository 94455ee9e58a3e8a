import { useEffect, useRef } from "react";

/**
 * Runs `start` once when the component first mounts, and not again when React's development
 * mode mounts it a second time to check its effects.
 */
export function useOnce(start: () => void): void {
  const started = useRef(false);
  const first = useRef(start);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    first.current();
  }, []);
}
