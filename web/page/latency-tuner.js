// Picks the jitter buffer's target fill, and says why it last changed. Used by
// both players: imported by the buffers player, and loaded into the audio
// worklet's scope (addModule) before player-worklet.js, which finds it on
// globalThis.
//
// Auto latency, as the page and the command-line listener both do it
// (listener/LatencyTuner.h holds the same rules):
//
// - The target is the fill, in frames, that the player keeps on average. The
//   link's jitter shows as dips: how far the fill falls below its average
//   before the next packets arrive. A dip of D needs a target of
//   D + one render quantum (what the next callback takes) + a margin of
//   max(2 ms, D / 8).
// - Raised after an underrun: playback stops when the buffer runs dry and
//   starts again once the fill is back at the target. The gap is how long
//   nothing arrived, from the last arrival before the underrun to the first
//   after it; the target becomes what a dip of twice that gap needs, or of
//   the gap and half a second when that is less. (On a busy link the next gap
//   is often longer than the last: the room to spare saves the underruns that
//   raising by each new record would cost, and a quiet period takes it back.)
// - Raised for headroom: whenever a dip needs more than the target, the
//   target grows to what it needs, at once, while still playing.
// - Lowered after a quiet period: once its last change is 30 s old, the
//   target is looked at every second, and goes down to what the deepest dip
//   of the last 30 s needs: all the way when that dip was under a quarter of
//   the target (the link has turned clean), halfway while the link still
//   dips deeper (a busy link whose largest spikes merely skipped the last
//   30 s); only when that is lower by more than a tenth, and never below the
//   floor of 4 ms. Auto starts at 60 ms, which rides out the bursts of a
//   starting browser or device; 30 s on, a clean link has it down to what
//   it needs.
// - Fixed mode: the target is the user's and never moves.
//
// The players reach a new target by dropping or repeating short runs of
// frames, never by resampling (see findCut below).
//
// Time is counted in the frames the player plays, so the tuner needs no clock.

export const MARGIN_MS = 2;
export const QUIET_SECONDS = 30;
export const MAX_TARGET_SECONDS = 2;
export const WINDOW_SECONDS = 30;
export const MAX_RUN_FRAMES = 16;
export const CORRECTION_SECONDS = 2;
export const AVERAGE_SECONDS = 1;

export class LatencyTuner {
  /** targetFrames <= 0 asks for auto latency. */
  constructor(rate, targetFrames) {
    this.rate = rate;
    this.automatic = !(targetFrames > 0);
    this.floorFrames = Math.round(0.004 * rate);
    this.maxFrames = Math.round(MAX_TARGET_SECONDS * rate);
    this.target = this.automatic ? Math.round(0.06 * rate) : targetFrames;
    this.reason = 'start';
    this.reasonFrames = 0;
    this.framesSinceChange = 0;
    this.dips = new Float64Array(WINDOW_SECONDS);
    this.slot = 0;
    this.framesInSlot = 0;
  }

  get reasonMs() { return this.reasonFrames * 1000 / this.rate; }

  /** The target that a dip of dipFrames needs with callbacks of quantum frames. */
  neededFor(dipFrames, quantum) {
    const margin = Math.max(MARGIN_MS * 0.001 * this.rate, dipFrames / 8);
    return Math.min(this.maxFrames, Math.max(this.floorFrames, Math.ceil(dipFrames + quantum + margin)));
  }

  /** Once per callback while playing, before it renders. True when the
      target changed. A player without callbacks of its own tells how many
      frames played since it last looked (elapsed). */
  observePlaying(fillFrames, averageFill, quantum, elapsed = quantum) {
    const dip = Math.max(0, averageFill - fillFrames);
    this.dips[this.slot] = Math.max(this.dips[this.slot], dip);
    let changed = false;
    if (this.automatic) {
      const needed = this.neededFor(dip, quantum);
      // A frame or two more is not worth a reason of its own.
      if (needed > this.target + quantum / 2) changed = this.setTarget(needed, 'headroom', dip);
    }
    // Looked at once a second, once the last change is 30 s old.
    if (this.advance(elapsed) && this.automatic && this.framesSinceChange >= QUIET_SECONDS * this.rate) {
      changed = this.lowerToWindow(quantum) || changed;
    }
    return changed;
  }

  /** Once per callback while the buffer fills up again after an underrun. */
  observePriming(elapsed) { this.advance(elapsed); }

  /** Data arrived again after an underrun that followed gapFrames without any. */
  underrunEnded(gapFrames, quantum) {
    this.dips[this.slot] = Math.max(this.dips[this.slot], gapFrames);
    if (!this.automatic) return false;
    const needed = this.neededFor(Math.min(2 * gapFrames, gapFrames + 0.5 * this.rate), quantum);
    return needed > this.target && this.setTarget(needed, 'gap', gapFrames);
  }

  setTarget(target, reason, reasonFrames) {
    if (target === this.target) return false;
    this.target = target;
    this.reason = reason;
    this.reasonFrames = reasonFrames;
    this.framesSinceChange = 0;
    return true;
  }

  lowerToWindow(quantum) {
    const deepest = Math.max(...this.dips);
    const needed = this.neededFor(deepest, quantum);
    const lowered = deepest > this.target / 4 ? Math.floor((this.target + needed) / 2) : needed;
    return lowered < this.target - Math.floor(this.target / 10) && this.setTarget(lowered, 'lowered', deepest);
  }

  /** Moves the clock on; each whole second opens the window's next slot. */
  advance(frames) {
    this.framesSinceChange += frames;
    this.framesInSlot += frames;
    if (this.framesInSlot < this.rate) return false;
    this.framesInSlot -= this.rate;
    this.slot = (this.slot + 1) % WINDOW_SECONDS;
    this.dips[this.slot] = 0;
    return true;
  }
}

/** Why the target is what it is, in words for the page. */
export function describeReason(reason, reasonMs, automatic) {
  const ms = Math.round(reasonMs);
  if (reason === 'gap') return `raised after a ${ms} ms gap`;
  if (reason === 'headroom') return `raised for a ${ms} ms dip`;
  if (reason === 'lowered') return `lowered: the last 30 s needed ${ms} ms`;
  return automatic ? 'auto' : 'fixed';
}

/** The run of frames to drop (> 0) or repeat (< 0) in a callback of
    `frames`, from the averaged fill's distance to the target; updates
    state.credit. A single frame now and then follows the sender's clock; up
    to 16 frames a callback reach a new target (time constant 2 s). */
export function plannedRun(state, averageFill, target, frames, rate) {
  const distance = averageFill - target;
  const band = Math.max(0.002 * rate, target / 8);
  if (Math.abs(distance) <= band) {
    state.credit = 0;
    return 0;
  }
  state.credit += distance * frames / (CORRECTION_SECONDS * rate);
  const size = Math.min(MAX_RUN_FRAMES, Math.floor(frames / 2), Math.floor(Math.abs(state.credit)));
  if (size < 1) return 0;
  return state.credit > 0 ? size : -size;
}

/** Where to cut for a run: after output frame i, the next frame played is
    stored frame i + 1 + run instead of i + 1. Picks the i in [first, last]
    whose two frames after the cut best match the two that would have come,
    so that the waveform goes on smoothly. frameAt(offset, channel) reads the
    stored frames from the read position on; `available` of them are there.
    Returns -1 when no cut fits. */
export function findCut(run, frames, channels, frameAt, available) {
  const first = run < 0 ? -run - 1 : 0;
  const last = Math.min(frames - 2 - (run < 0 ? -run : 0), available - 3 - Math.max(run, 0));
  let best = -1;
  let bestCost = Infinity;
  for (let i = first; i <= last; i++) {
    let cost = 0;
    for (let k = 1; k <= 2; k++) {
      for (let c = 0; c < channels; c++) cost += Math.abs(frameAt(i + k, c) - frameAt(i + k + run, c));
    }
    if (cost < bestCost) {
      bestCost = cost;
      best = i;
    }
  }
  return best;
}

// In the audio worklet's scope, player-worklet.js finds these here.
if (typeof registerProcessor === 'function') {
  globalThis.reruduzLatency = { LatencyTuner, plannedRun, findCut };
}
