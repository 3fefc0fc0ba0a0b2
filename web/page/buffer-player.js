// The player for pages without AudioWorklet (plain http from another computer).

import { FRAMES_PER_PACKET, SKIP_MARGIN_SECONDS } from './constants.js';
import { AVERAGE_SECONDS, LatencyTuner, findCut, plannedRun } from './latency-tuner.js';

const LEAD_MARGIN_SECONDS = 0.004; // scheduling margin beyond a render burst and a quantum
const MAX_START_PAD = 16;          // zero frames a buffer may start early by

/** The latest time whose frame position (time * rate, rounded up by the
    browser) does not pass the frame, stepping down one ulp at a time. */
function latestTimeAtOrBefore(frame, rate) {
  const bits = new Float64Array(1);
  const asInteger = new BigInt64Array(bits.buffer);
  bits[0] = frame / rate;
  while (bits[0] > 0 && bits[0] * rate > frame) asInteger[0] -= 1n;
  asInteger[0] += 1n;
  if (bits[0] * rate > frame) asInteger[0] -= 1n;
  return bits[0];
}

/** When to start a buffer that must begin at `frame`, and how many zero frames
    to put in front of it. A start time that is not exactly on a frame makes the
    browser interpolate the whole buffer, which alters quiet samples; so when
    no time is exact for `frame`, the buffer starts a few frames earlier, with
    zeros there (they add nothing to the end of the buffer before). */
function exactStart(frame, rate) {
  for (let pad = 0; pad <= Math.min(MAX_START_PAD, frame); pad++) {
    const when = latestTimeAtOrBefore(frame - pad, rate);
    if (when * rate === frame - pad) return { when, pad };
  }
  return { when: latestTimeAtOrBefore(frame, rate), pad: 0 };
}

/** Plays on the main thread: each packet becomes an AudioBufferSourceNode
    started at an exact frame position, right after the previous one. */
export class BufferPlayer {
  constructor(ctx, output, channels, targetFrames) {
    this.ctx = ctx;
    this.output = output;
    this.channels = channels;
    this.rate = ctx.sampleRate;
    this.tuner = new LatencyTuner(this.rate, targetFrames);
    this.correction = { credit: 0 };
    // The browser renders a burst of quanta at a time (about baseLatency): a
    // start closer than this to the rendered position might already be past.
    const burstSeconds = Math.max(0.01, ctx.baseLatency || 0);
    this.leadFrames = FRAMES_PER_PACKET + Math.round(this.rate * (burstSeconds + LEAD_MARGIN_SECONDS));
    this.counts = { underruns: 0, dropped: 0, repeated: 0, skipped: 0, adjustments: 0 };
    this.lastArrival = 0;        // the frame position of the latest push
    this.awaitingArrival = false;
    this.lookedAt = 0;           // the frame position of the latest pump
    this.peaks = new Float32Array(channels);
    this.scheduled = []; // {source, start, frames}, oldest first; source is null for silence
    this.reset();
    this.timer = setInterval(() => this.pump(), 10);
  }

  reset() {
    for (const { source } of this.scheduled) if (source) this.silence(source);
    this.scheduled = [];
    this.pending = []; // chunks not yet scheduled: {samples, frames}, samples null for silence
    this.pendingFrames = 0;
    this.playing = false;
    this.nextFrame = 0;
  }

  push(samples, gapFrames) {
    // After an underrun, the tuner hears how long nothing arrived.
    const now = this.currentFrame();
    if (this.awaitingArrival) this.tuner.underrunEnded(Math.max(0, now - this.lastArrival), FRAMES_PER_PACKET);
    this.awaitingArrival = false;
    this.lastArrival = now;
    if (gapFrames) this.enqueue(null, gapFrames);
    this.enqueue(samples, samples.length / this.channels);
    this.pump();
  }

  enqueue(samples, frames) {
    this.pending.push({ samples, frames });
    this.pendingFrames += frames;
  }

  // A new mode or fixed target starts the tuner afresh (0: auto).
  setTarget(targetFrames) { this.tuner = new LatencyTuner(this.rate, targetFrames); }

  // Never below the lead and a packet: every start is the lead ahead of the
  // rendered position, and a prebuffer must keep at least a packet to play.
  get target() { return Math.max(this.tuner.target, this.leadFrames + FRAMES_PER_PACKET); }

  currentFrame() { return Math.round(this.ctx.currentTime * this.rate); }

  fillFrames(now) {
    return (this.playing ? Math.max(0, this.nextFrame - now) : 0) + this.pendingFrames;
  }

  pump() {
    if (this.ctx.state !== 'running') return this.dropOldestPending(this.target);
    const now = this.currentFrame();
    while (this.scheduled.length && this.scheduled[0].start + this.scheduled[0].frames <= now) this.scheduled.shift();

    const elapsed = Math.max(0, now - this.lookedAt);
    this.lookedAt = now;
    const earliestStart = now + (this.pending.length ? this.leadFrames : 0);
    if (this.playing && this.nextFrame < earliestStart) {
      // Ran dry, or the next chunk could not start in time: prebuffer again.
      this.underran();
    }
    if (!this.playing) {
      this.tuner.observePriming(elapsed);
      // A new context renders its first frames in a larger burst: start after it.
      if (now === 0 || this.pendingFrames + this.leadFrames < this.target) return;
      this.dropOldestPending(this.target - this.leadFrames);
      this.playing = true;
      this.nextFrame = now + this.leadFrames;
      this.averageFill = this.fillFrames(now);
      this.averagedAt = now;
      this.correction.credit = 0;
    }

    const fill = this.fillFrames(now);
    this.averageFill += (fill - this.averageFill) * Math.min(1, (now - this.averagedAt) / (AVERAGE_SECONDS * this.rate));
    this.averagedAt = now;
    this.tuner.observePlaying(fill, this.averageFill, FRAMES_PER_PACKET, elapsed);
    const firstStart = this.nextFrame - MAX_START_PAD;
    const wasScheduling = this.pending.length > 0;
    while (this.pending.length) this.schedule(this.pending.shift(), now);
    const rendered = this.currentFrame();
    if (wasScheduling && rendered + FRAMES_PER_PACKET > firstStart) {
      // The browser may have rendered past that start before it saw it, and
      // would play the buffer late, over the next one: never let that be heard.
      for (const { start, frames } of this.scheduled) this.counts.skipped += Math.max(0, Math.min(frames, start + frames - rendered));
      this.underran();
      this.reset();
      return;
    }
    // A burst far over the recent average (the page stalled) is cut back to
    // the target; a lower target is not a burst, the fill follows it by runs.
    // The average starts again from the new fill: the cut is not a dip.
    if (fill > Math.max(this.target, this.averageFill) + SKIP_MARGIN_SECONDS * this.rate) {
      this.cancelNewest(now);
      this.averageFill = this.fillFrames(now);
    }
  }

  // Forgets the oldest chunks not yet scheduled, keeping about `keepFrames`.
  dropOldestPending(keepFrames) {
    while (this.pending.length && this.pendingFrames - this.pending[0].frames >= keepFrames) {
      const { frames } = this.pending.shift();
      this.pendingFrames -= frames;
      this.counts.skipped += frames;
    }
  }

  schedule(chunk, now) {
    this.pendingFrames -= chunk.frames;
    if (!chunk.samples) {
      this.scheduled.push({ source: null, start: this.nextFrame, frames: chunk.frames });
      this.nextFrame += chunk.frames;
      return;
    }
    // A short run dropped or repeated where the waveform matches brings the
    // fill to the target (latency-tuner.js).
    const { run, cut } = this.correctionFor(chunk);
    const length = chunk.frames - run;
    const { when, pad } = exactStart(this.nextFrame, this.rate);
    const buffer = this.ctx.createBuffer(this.channels, pad + length, this.rate);
    for (let c = 0; c < this.channels; c++) {
      const data = buffer.getChannelData(c);
      let peak = this.peaks[c];
      for (let i = 0; i < length; i++) {
        const sample = chunk.samples[(i > cut ? i + run : i) * this.channels + c];
        data[pad + i] = sample;
        peak = Math.max(peak, Math.abs(sample));
      }
      this.peaks[c] = peak;
    }
    const source = new AudioBufferSourceNode(this.ctx, { buffer });
    source.connect(this.output);
    source.start(when);
    this.scheduled.push({ source, start: this.nextFrame, frames: length });
    this.nextFrame += length;
  }

  correctionFor(chunk) {
    const none = { run: 0, cut: chunk.frames };
    let run = plannedRun(this.correction, this.averageFill, this.target, chunk.frames, this.rate);
    if (!run) return none;
    const channels = this.channels;
    const at = (offset, c) => chunk.samples[offset * channels + c];
    const cut = findCut(run, chunk.frames, channels, at, chunk.frames);
    if (cut < 0) return none;
    this.correction.credit -= run;
    this.averageFill -= run;
    this.counts.adjustments++;
    if (run > 0) this.counts.dropped += run;
    else this.counts.repeated -= run;
    return { run, cut };
  }

  underran() {
    this.counts.underruns++;
    this.playing = false;
    this.awaitingArrival = true;
  }

  // After a stall: unschedule the newest whole chunks down to the target.
  cancelNewest(now) {
    while (this.scheduled.length) {
      const last = this.scheduled[this.scheduled.length - 1];
      if (last.start < now + this.leadFrames || this.nextFrame - last.frames - now < this.target) break;
      if (last.source) this.silence(last.source);
      this.scheduled.pop();
      this.nextFrame -= last.frames;
      this.counts.skipped += last.frames;
    }
  }

  silence(source) {
    source.stop();
    source.disconnect();
  }

  stats() {
    const { reason, automatic } = this.tuner;
    return {
      fillFrames: this.fillFrames(this.currentFrame()),
      averageFrames: this.playing ? this.averageFill : 0,
      playing: this.playing,
      ...this.counts,
      targetFrames: this.target,
      reason,
      reasonMs: this.tuner.reasonMs,
      automatic,
    };
  }

  takePeaks() {
    const peaks = Array.from(this.peaks);
    this.peaks.fill(0);
    return peaks;
  }

  close() {
    clearInterval(this.timer);
    this.reset();
  }
}
