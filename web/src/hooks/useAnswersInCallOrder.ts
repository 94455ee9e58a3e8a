import { useCallback, useRef, useState } from "react";

/**
 * Answers of asynchronous calls, one value per key, kept in the order the calls were made:
 * an older call that answers late never replaces the answer of a newer one. `track` makes a
 * call for a key, stores its answer when nothing newer has been stored, and passes the answer
 * (or the failure) on. Answers that arrive after the component has gone are dropped by React.
 */
export function useAnswersInCallOrder<T>() {
  const [values, setValues] = useState<Record<string, T>>({});
  const order = useRef(new Map<string, { issued: number; applied: number }>());
  const track = useCallback(async (key: string, call: () => Promise<T>): Promise<T> => {
    const counters = order.current.get(key) ?? { issued: 0, applied: 0 };
    order.current.set(key, counters);
    const made = ++counters.issued;
    const value = await call();
    if (made > counters.applied) {
      counters.applied = made;
      setValues((previous) => ({ ...previous, [key]: value }));
    }
    return value;
  }, []);
  return [values, track] as const;
}
