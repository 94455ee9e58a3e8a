import { useEffect, useState } from "react";

/** A text that clears itself `ms` after it was set; setting another text starts a new wait. */
export function useTransientText(ms: number) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    if (text === null) return;
    const timer = setTimeout(() => setText(null), ms);
    return () => clearTimeout(timer);
  }, [text, ms]);
  return [text, setText] as const;
}
