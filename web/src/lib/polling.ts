import type { AppStatus } from "@/lib/types";

export const POLL_DEADLINE_MS = 180_000;
const FIRST_DELAY_MS = 1_000;
const LONGEST_DELAY_MS = 5_000;

export interface PollClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const realClock: PollClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/**
 * Polls an application's status until `done` holds or the deadline passes, storing every
 * answer. The first call's failure ends the poll; later failures keep the last status.
 * Waits 1 s, then 1.5 times longer each time up to 5 s.
 */
export async function pollStatus(
  fetchStatus: () => Promise<AppStatus>,
  store: (status: AppStatus) => void,
  done: (status: AppStatus) => boolean,
  clock: PollClock = realClock,
): Promise<boolean> {
  const deadline = clock.now() + POLL_DEADLINE_MS;
  let delay = FIRST_DELAY_MS;
  let last = await fetchStatus();
  store(last);
  while (!done(last) && clock.now() < deadline) {
    await clock.sleep(delay);
    delay = Math.min(delay * 1.5, LONGEST_DELAY_MS);
    try {
      last = await fetchStatus();
      store(last);
    } catch {
      // A failed later poll keeps the last status; the loop goes on.
    }
  }
  return done(last);
}

export const isInstalled = (status: AppStatus) => status.installed === true;
export const isNotInstalled = (status: AppStatus) => status.installed !== true;
