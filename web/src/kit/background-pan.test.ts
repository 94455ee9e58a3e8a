import { describe, expect, it } from "vitest";

import {
  easeInOut,
  nextStepAt,
  PAN_OVERHANG,
  PAN_PERIOD_MS,
  PAN_STEP_DEVICE_PIXELS,
  PanClock,
  panOffset,
  panProgress,
  type PanArea,
} from "./background-pan";

const hubWindow: PanArea = { width: 450, height: 850, pixelRatio: 1 };

describe("pan progress", () => {
  it.each([
    [0, 0],
    [PAN_PERIOD_MS / 4, 0.5],
    [PAN_PERIOD_MS / 2, 1],
    [(PAN_PERIOD_MS * 3) / 4, 0.5],
    [PAN_PERIOD_MS, 0],
    [PAN_PERIOD_MS * 7 + PAN_PERIOD_MS / 2, 1],
  ])("after %d ms stands at %d", (elapsed, expected) => {
    expect(panProgress(elapsed)).toBeCloseTo(expected, 6);
  });

  it("eases in and out like CSS's ease-in-out: symmetric, rising, slow at both ends", () => {
    let previous = 0;
    for (let x = 0.01; x < 1; x += 0.01) {
      expect(easeInOut(x) + easeInOut(1 - x)).toBeCloseTo(1, 6);
      expect(easeInOut(x)).toBeGreaterThan(previous);
      previous = easeInOut(x);
    }
    expect(easeInOut(0.01)).toBeLessThan(0.001);
    expect(easeInOut(0.5)).toBeCloseTo(0.5, 6);
  });
});

describe("pan steps", () => {
  // Follows the pan from step to step as the page's timer does, over one whole round trip.
  function walk(area: PanArea) {
    const offsets = [panOffset(0, area)];
    const times = [0];
    for (let at = nextStepAt(0, area); at <= PAN_PERIOD_MS; at = nextStepAt(at, area)) {
      offsets.push(panOffset(at, area));
      times.push(at);
    }
    return { offsets, times };
  }

  it.each<[string, PanArea]>([
    ["the hub's window", hubWindow],
    ["a doubled pixel ratio", { ...hubWindow, pixelRatio: 2 }],
    ["a wide, low window", { width: 1600, height: 300, pixelRatio: 1 }],
  ])("in %s, every step moves the image by a step's device pixels and no more", (_name, area) => {
    const { offsets } = walk(area);
    for (let i = 1; i < offsets.length; i++) {
      const dx = Math.abs(offsets[i].x - offsets[i - 1].x);
      const dy = Math.abs(offsets[i].y - offsets[i - 1].y);
      expect(Math.max(dx, dy)).toBeGreaterThanOrEqual(PAN_STEP_DEVICE_PIXELS - 1);
      expect(Math.max(dx, dy)).toBeLessThanOrEqual(PAN_STEP_DEVICE_PIXELS);
    }
    // One step per step's length of the longer travel, there and back.
    const longest = Math.max(PAN_OVERHANG.x * area.width, PAN_OVERHANG.y * area.height) * area.pixelRatio;
    expect(offsets.length - 1).toBe(2 * Math.round(longest / PAN_STEP_DEVICE_PIXELS));
  });

  it("reaches the far corner half-way and comes back to the start", () => {
    const { offsets, times } = walk(hubWindow);
    const far = { x: Math.round(PAN_OVERHANG.x * 450), y: Math.round(PAN_OVERHANG.y * 850) };
    expect(offsets).toContainEqual(far);
    const turn = times[offsets.findIndex((offset) => offset.x === far.x && offset.y === far.y)];
    expect(turn).toBeLessThanOrEqual(PAN_PERIOD_MS / 2);
    expect(offsets.at(-1)).toEqual({ x: 0, y: 0 });
  });

  it("waits for the next leg where there is nothing to move", () => {
    const still: PanArea = { width: 0, height: 0, pixelRatio: 1 };
    expect(nextStepAt(1_000, still)).toBe(PAN_PERIOD_MS / 2);
    expect(nextStepAt(PAN_PERIOD_MS / 2, still)).toBe(PAN_PERIOD_MS);
  });
});

describe("pan clock", () => {
  it("counts only the time it runs, and goes on from where it was paused", () => {
    const clock = new PanClock();
    expect(clock.elapsed(5_000)).toBe(0);
    clock.resume(1_000);
    expect(clock.elapsed(4_000)).toBe(3_000);
    clock.pause(4_000);
    expect(clock.elapsed(60_000)).toBe(3_000);
    clock.resume(60_000);
    expect(clock.elapsed(62_000)).toBe(5_000);
  });

  it("takes a second pause or resume in a row as none", () => {
    const clock = new PanClock();
    clock.resume(0);
    clock.resume(1_000);
    expect(clock.elapsed(2_000)).toBe(2_000);
    clock.pause(2_000);
    clock.pause(9_000);
    expect(clock.elapsed(9_000)).toBe(2_000);
  });
});
