// The player for pages without AudioWorklet (plain http from another computer).

import { AVERAGE_SECONDS, CORRECTION_SECONDS, FRAMES_PER_PACKET, SKIP_MARGIN_SECONDS, driftBand } from './constants.js';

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
    this.targetFrames = targetFrames;
    // The browser renders a burst of quanta at a time (about baseLatency): a
    // start closer than this to the rendered position might already be past.
    const burstSeconds = Math.max(0.01, ctx.baseLatency || 0);
    this.leadFrames = FRAMES_PER_PACKET + Math.round(this.rate * (burstSeconds + LEAD_MARGIN_SECONDS));
    this.counts = { underruns: 0, dropped: 0, repeated: 0, skipped: 0 };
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
    if (gapFrames) this.enqueue(null, gapFrames);
    this.enqueue(samples, samples.length / this.channels);
    this.pump();
  }

  enqueue(samples, frames) {
    this.pending.push({ samples, frames });
    this.pendingFrames += frames;
  }

  setTarget(targetFrames) { this.targetFrames = targetFrames; }

  // Never below the lead and a packet: every start is the lead ahead of the
  // rendered position, and a prebuffer must keep at least a packet to play.
  get target() { return Math.max(this.targetFrames, this.leadFrames + FRAMES_PER_PACKET); }

  currentFrame() { return Math.round(this.ctx.currentTime * this.rate); }

  fillFrames(now) {
    return (this.playing ? Math.max(0, this.nextFrame - now) : 0) + this.pendingFrames;
  }

  pump() {
    if (this.ctx.state !== 'running') return this.dropOldestPending(this.target);
    const now = this.currentFrame();
    while (this.scheduled.length && this.scheduled[0].start + this.scheduled[0].frames <= now) this.scheduled.shift();

    const earliestStart = now + (this.pending.length ? this.leadFrames : 0);
    if (this.playing && this.nextFrame < earliestStart) {
      // Ran dry, or the next chunk could not start in time: prebuffer again.
      this.counts.underruns++;
      this.playing = false;
    }
    if (!this.playing) {
      // A new context renders its first frames in a larger burst: start after it.
      if (now === 0 || this.pendingFrames + this.leadFrames < this.target) return;
      this.dropOldestPending(this.target - this.leadFrames);
      this.playing = true;
      this.nextFrame = now + this.leadFrames;
      this.averageFill = this.fillFrames(now);
      this.averagedAt = now;
      this.correctedAt = now;
    }

    const fill = this.fillFrames(now);
    this.averageFill += (fill - this.averageFill) * Math.min(1, (now - this.averagedAt) / (AVERAGE_SECONDS * this.rate));
    this.averagedAt = now;
    const firstStart = this.nextFrame - MAX_START_PAD;
    const wasScheduling = this.pending.length > 0;
    while (this.pending.length) this.schedule(this.pending.shift(), now);
    const rendered = this.currentFrame();
    if (wasScheduling && rendered + FRAMES_PER_PACKET > firstStart) {
      // The browser may have rendered past that start before it saw it, and
      // would play the buffer late, over the next one: never let that be heard.
      for (const { start, frames } of this.scheduled) this.counts.skipped += Math.max(0, Math.min(frames, start + frames - rendered));
      this.counts.underruns++;
      this.reset();
      return;
    }
    if (fill > this.target + SKIP_MARGIN_SECONDS * this.rate) this.cancelNewest(now);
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
    // One frame less (the last) or one more (the last twice) follows the sender's clock.
    const length = chunk.frames + this.driftCorrection(now);
    const { when, pad } = exactStart(this.nextFrame, this.rate);
    const buffer = this.ctx.createBuffer(this.channels, pad + length, this.rate);
    for (let c = 0; c < this.channels; c++) {
      const data = buffer.getChannelData(c);
      let peak = this.peaks[c];
      for (let i = 0; i < length; i++) {
        const sample = chunk.samples[Math.min(i, chunk.frames - 1) * this.channels + c];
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

  driftCorrection(now) {
    if (now - this.correctedAt < CORRECTION_SECONDS * this.rate) return 0;
    const target = this.target;
    const band = driftBand(target, this.rate);
    let correction = 0;
    if (this.averageFill > target + band) {
      correction = -1;
      this.counts.dropped++;
    } else if (this.averageFill < target - band) {
      correction = 1;
      this.counts.repeated++;
    }
    if (correction) this.correctedAt = now;
    return correction;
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
    return { fillFrames: this.fillFrames(this.currentFrame()), playing: this.playing, ...this.counts };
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
