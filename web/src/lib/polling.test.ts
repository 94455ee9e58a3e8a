import { describe, expect, it } from "vitest";

import { isInstalled, isNotInstalled, pollStatus, POLL_DEADLINE_MS, type PollClock } from "./polling";
import type { AppStatus } from "./types";

// A clock that moves only when the poll waits.
function fakeClock(): PollClock & { time: number } {
  const clock = {
    time: 0,
    now: () => clock.time,
    sleep: async (ms: number) => {
      clock.time += ms;
    },
  };
  return clock;
}

describe("pollStatus", () => {
  it("polls at 0, 1000, 2500, 4750, 8125 ms, then every 5 s until the deadline, and gives up", async () => {
    const clock = fakeClock();
    const callTimes: number[] = [];
    const stored: AppStatus[] = [];
    const result = await pollStatus(
      async () => {
        callTimes.push(clock.time);
        return { installed: false };
      },
      (status) => stored.push(status),
      isInstalled,
      clock,
    );
    expect(result).toBe(false);
    expect(callTimes.slice(0, 6)).toEqual([0, 1000, 2500, 4750, 8125, 13125]);
    for (let i = 5; i < callTimes.length; i++) expect(callTimes[i] - callTimes[i - 1]).toBe(5000);
    const last = callTimes[callTimes.length - 1];
    expect(last).toBeGreaterThanOrEqual(POLL_DEADLINE_MS);
    expect(last).toBeLessThanOrEqual(POLL_DEADLINE_MS + 5000);
    expect(callTimes[callTimes.length - 2]).toBeLessThan(POLL_DEADLINE_MS);
    expect(stored).toHaveLength(callTimes.length);
  });

  it("ends at the first call when the status already holds", async () => {
    const clock = fakeClock();
    let calls = 0;
    const result = await pollStatus(
      async () => {
        calls++;
        return { installed: false };
      },
      () => {},
      isNotInstalled,
      clock,
    );
    expect(result).toBe(true);
    expect(calls).toBe(1);
    expect(clock.time).toBe(0);
  });

  it("fails with the first call's failure, and keeps polling through later ones", async () => {
    await expect(pollStatus(async () => Promise.reject("down"), () => {}, isInstalled, fakeClock())).rejects.toBe("down");

    const answers: Array<AppStatus | Error> = [{ installed: false }, new Error("busy"), new Error("busy"), { installed: true }];
    const stored: AppStatus[] = [];
    const result = await pollStatus(
      async () => {
        const next = answers.shift()!;
        if (next instanceof Error) throw next;
        return next;
      },
      (status) => stored.push(status),
      isInstalled,
      fakeClock(),
    );
    expect(result).toBe(true);
    expect(stored).toEqual([{ installed: false }, { installed: true }]);
  });
});
