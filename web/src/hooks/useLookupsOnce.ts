import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";

import { errorText } from "@/lib/errors";

interface Lookup<T> {
  value?: T | null;
  loading: boolean;
  error: string | null;
}

type Action<T> =
  | { kind: "started"; key: string }
  | { kind: "answered"; key: string; value: T }
  | { kind: "failed"; key: string; error: string };

function lookupsReducer<T>(state: Record<string, Lookup<T>>, action: Action<T>): Record<string, Lookup<T>> {
  const previous = state[action.key];
  switch (action.kind) {
    case "started":
      return { ...state, [action.key]: { value: previous?.value, loading: true, error: null } };
    case "answered":
      return { ...state, [action.key]: { value: action.value, loading: false, error: null } };
    case "failed":
      return { ...state, [action.key]: { value: null, loading: false, error: action.error } };
  }
}

export interface LookupMaps<T> {
  valueById: Record<string, T | null>;
  loadingById: Record<string, boolean>;
  errorById: Record<string, string | null>;
}

/**
 * Looks each of `keys` up with `lookup` at most once for as long as the component lives,
 * whenever the list changes and also under React's development double mount, and keeps per
 * key the answer (null after a failure), whether a lookup runs, and the failure's text.
 */
export function useLookupsOnce<T>(keys: readonly string[], lookup: (key: string) => Promise<T>): LookupMaps<T> {
  const [lookups, dispatch] = useReducer(lookupsReducer<T>, {});
  const requested = useRef(new Set<string>());
  const run = useCallback(
    async (key: string) => {
      dispatch({ kind: "started", key });
      try {
        dispatch({ kind: "answered", key, value: await lookup(key) });
      } catch (failure) {
        dispatch({ kind: "failed", key, error: errorText(failure) });
      }
    },
    [lookup],
  );
  useEffect(() => {
    for (const key of keys) {
      if (requested.current.has(key)) continue;
      requested.current.add(key);
      void run(key);
    }
  }, [keys, run]);
  return useMemo(() => {
    const maps: LookupMaps<T> = { valueById: {}, loadingById: {}, errorById: {} };
    for (const [key, entry] of Object.entries(lookups)) {
      if (entry.value !== undefined) maps.valueById[key] = entry.value;
      maps.loadingById[key] = entry.loading;
      maps.errorById[key] = entry.error;
    }
    return maps;
  }, [lookups]);
}
