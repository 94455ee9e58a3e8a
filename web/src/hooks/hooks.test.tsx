import { act, renderHook, waitFor } from "@testing-library/react";
import { StrictMode, type ReactNode } from "react";
import { describe, expect, it } from "vitest";

import { deferred } from "@/test/fakeNative";

import { useAnswersInCallOrder } from "./useAnswersInCallOrder";
import { useLookupsOnce } from "./useLookupsOnce";

const strict = ({ children }: { children: ReactNode }) => <StrictMode>{children}</StrictMode>;

describe("useAnswersInCallOrder", () => {
  // Two calls for one key, made first then second, settling in the order given; a failed call
  // stores nothing and so hides no answer.
  it.each([
    ["in order", ["first", "second"], { first: "a", second: "b" }, "b"],
    ["the older one late", ["second", "first"], { first: "a", second: "b" }, "b"],
    ["the newer one failing after the older answered", ["first", "second"], { first: "a", second: null }, "a"],
    ["the newer one failing before the older answers", ["second", "first"], { first: "a", second: null }, "a"],
    ["the older one failing", ["first", "second"], { first: null, second: "b" }, "b"],
  ] as const)("keeps the newest answer: %s", async (_name, settleOrder, answers, kept) => {
    const { result } = renderHook(() => useAnswersInCallOrder<string>(), { wrapper: strict });
    const pending = { first: deferred<string>(), second: deferred<string>() };
    const settled: Promise<unknown>[] = [];
    act(() => {
      const [, track] = result.current;
      settled.push(track("quennet", () => pending.first.promise).catch(() => {}));
      settled.push(track("quennet", () => pending.second.promise).catch(() => {}));
    });
    for (const which of settleOrder) {
      const answer = answers[which];
      await act(async () => {
        if (answer === null) pending[which].reject(new Error(which));
        else pending[which].resolve(answer);
        await Promise.resolve();
      });
    }
    await act(async () => {
      await Promise.all(settled);
    });
    expect(result.current[0].quennet).toBe(kept);
  });

  it("keeps keys apart and passes answers and failures on", async () => {
    const { result } = renderHook(() => useAnswersInCallOrder<string>());
    await act(async () => {
      await expect(result.current[1]("quennet", async () => "q")).resolves.toBe("q");
      await expect(result.current[1]("brassel", async () => Promise.reject(new Error("gone")))).rejects.toThrow("gone");
      await expect(result.current[1]("lumaro", async () => "l")).resolves.toBe("l");
    });
    expect(result.current[0]).toEqual({ quennet: "q", lumaro: "l" });
  });
});

describe("useLookupsOnce", () => {
  it("looks each key up once under StrictMode, also as the list changes, and keeps answer, progress and failure", async () => {
    const asked: string[] = [];
    const answers: Record<string, ReturnType<typeof deferred<string>>> = {};
    const lookup = (key: string) => {
      asked.push(key);
      answers[key] = deferred<string>();
      return answers[key].promise;
    };
    const { result, rerender } = renderHook(({ keys }) => useLookupsOnce(keys, lookup), {
      wrapper: strict,
      initialProps: { keys: ["quennet", "brassel"] },
    });
    await waitFor(() => expect(result.current.loadingById).toEqual({ quennet: true, brassel: true }));
    expect(result.current.errorById).toEqual({ quennet: null, brassel: null });
    expect(result.current.valueById).toEqual({});

    rerender({ keys: ["quennet", "brassel", "lumaro"] });
    await act(async () => {
      answers.quennet.resolve("1.2.0");
      answers.brassel.reject("release document unavailable");
    });
    rerender({ keys: ["brassel", "quennet", "lumaro"] });
    await waitFor(() => expect(result.current.loadingById).toEqual({ quennet: false, brassel: false, lumaro: true }));
    expect(result.current.valueById).toEqual({ quennet: "1.2.0", brassel: null });
    expect(result.current.errorById).toEqual({ quennet: null, brassel: "release document unavailable", lumaro: null });
    expect(asked).toEqual(["quennet", "brassel", "lumaro"]);
  });
});
