// Audio-thread side of the web listener.
//  "reruduz-player":  the jitter buffer that plays the received frames.
//  "reruduz-capture": a pass-through tap that copies what is played to the page.
//
// latency-tuner.js is loaded into this scope first: its rules pick the
// target (auto or fixed) and the runs that bring the fill to it.

const { LatencyTuner, plannedRun, findCut } = globalThis.reruduzLatency;

const FRAMES_PER_PACKET = 128;
const RING_SECONDS = 4;         // the largest target (2 s) and a burst as long
const AVERAGE_SECONDS = 1;      // time constant of the averaged fill
const SKIP_MARGIN_SECONDS = 0.3; // this much over the recent average means the page stalled
const STATS_SECONDS = 0.1;

class PlayerProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { channels, targetFrames } = options.processorOptions;
    this.channels = channels;
    this.tuner = new LatencyTuner(sampleRate, targetFrames);
    this.capacity = RING_SECONDS * sampleRate;
    this.ring = new Float32Array(this.capacity * channels);
    // Absolute frame positions; the ring index is position % capacity.
    this.readPos = 0;
    this.writePos = 0;
    this.playing = false;
    this.averageFill = 0;
    this.correction = { credit: 0 };
    this.arrivals = 0;
    this.arrivalsSeen = 0;
    this.framesWithoutArrival = 0;
    this.awaitingArrival = false;
    this.framesSinceStats = 0;
    this.counts = { underruns: 0, dropped: 0, repeated: 0, skipped: 0, adjustments: 0 };
    this.peaks = new Float32Array(channels);
    this.alive = true;
    this.port.onmessage = (event) => this.receive(event.data);
  }

  get fill() {
    return this.writePos - this.readPos;
  }

  get target() {
    return this.tuner.target;
  }

  receive(message) {
    if (message.close) this.alive = false;
    if (message.reset) {
      this.readPos = this.writePos = 0;
      this.playing = false;
    }
    // A new mode or fixed target starts the tuner afresh (0: auto).
    if ('targetFrames' in message) this.tuner = new LatencyTuner(sampleRate, message.targetFrames);
    if (message.gapFrames) this.write(null, message.gapFrames);
    if (message.samples) this.write(message.samples, message.samples.length / this.channels);
  }

  // Appends frames (zeros when samples is null). A full ring forgets its
  // oldest packets: that only happens while the context is not running.
  write(samples, frames) {
    const overflow = this.fill + frames - this.capacity;
    if (overflow > 0) this.skip(Math.ceil(overflow / FRAMES_PER_PACKET) * FRAMES_PER_PACKET);
    const channels = this.channels;
    let index = (this.writePos % this.capacity) * channels;
    const total = frames * channels;
    for (let i = 0; i < total; i++) {
      this.ring[index] = samples ? samples[i] : 0;
      if (++index === this.ring.length) index = 0;
    }
    this.writePos += frames;
    this.arrivals++;
  }

  skip(frames) {
    frames = Math.min(frames, this.fill);
    this.readPos += frames;
    this.counts.skipped += frames;
  }

  // Drops whole packets so that the fill comes back to the target.
  skipDownToTarget() {
    const excess = this.fill - this.target;
    this.skip(Math.floor(excess / FRAMES_PER_PACKET) * FRAMES_PER_PACKET);
  }

  // Whether anything arrived since the last callback; after an underrun,
  // tells the tuner how long nothing did.
  noteArrivals(frames) {
    if (this.arrivals === this.arrivalsSeen) {
      this.framesWithoutArrival += frames;
      return;
    }
    this.arrivalsSeen = this.arrivals;
    if (this.awaitingArrival) this.tuner.underrunEnded(this.framesWithoutArrival, frames);
    this.awaitingArrival = false;
    this.framesWithoutArrival = 0;
  }

  process(inputs, outputs) {
    const output = outputs[0];
    const frames = output[0].length;
    for (const channel of output) channel.fill(0);
    this.noteArrivals(frames);

    if (!this.playing) {
      this.tuner.observePriming(frames);
      if (this.fill >= this.target) {
        // A burst that came in all at once would only add latency.
        if (this.fill > this.target + FRAMES_PER_PACKET) this.skipDownToTarget();
        this.playing = true;
        this.averageFill = this.fill;
        this.correction.credit = 0;
      }
    }
    if (this.playing) this.render(output, frames);

    this.framesSinceStats += frames;
    if (this.framesSinceStats >= STATS_SECONDS * sampleRate) this.postStats();
    return this.alive;
  }

  render(output, frames) {
    this.averageFill += (this.fill - this.averageFill) * Math.min(1, frames / (AVERAGE_SECONDS * sampleRate));
    // A burst far over the recent average (the page stalled, then delivered
    // it all at once) is skipped down to the target. A lower target is not a
    // burst: the fill follows it by runs. The average starts again from the
    // new fill, so that the skip does not read as a dip.
    if (this.fill > Math.max(this.target, this.averageFill) + SKIP_MARGIN_SECONDS * sampleRate) {
      this.skipDownToTarget();
      this.averageFill = this.fill;
    }
    this.tuner.observePlaying(this.fill, this.averageFill, frames);

    // Drop or repeat a short run where the waveform on both sides matches.
    const channels = this.channels;
    const fill = this.fill;
    let run = plannedRun(this.correction, this.averageFill, this.target, frames, sampleRate);
    if (fill < frames + Math.max(run, -run) + 2) run = 0;
    const at = (offset, c) => this.ring[((this.readPos + offset) % this.capacity) * channels + c];
    const cut = run ? findCut(run, frames, channels, at, fill) : frames;
    if (cut < 0) run = 0;

    const outputs = Math.min(channels, output.length);
    for (let i = 0; i < frames; i++) {
      const source = run && i > cut ? i + run : i;
      if (source >= fill) {
        // Underrun: the rest stays silent and the buffer fills up again.
        this.readPos += fill;
        this.counts.underruns++;
        this.playing = false;
        this.awaitingArrival = true;
        return;
      }
      const base = ((this.readPos + source) % this.capacity) * channels;
      for (let c = 0; c < outputs; c++) {
        const sample = this.ring[base + c];
        output[c][i] = sample;
        const magnitude = Math.abs(sample);
        if (magnitude > this.peaks[c]) this.peaks[c] = magnitude;
      }
    }
    this.readPos += frames + (run && cut < frames - 1 ? run : 0);
    if (run && cut < frames - 1) {
      // The run is played again (or skipped): the average moves with it.
      this.correction.credit -= run;
      this.averageFill -= run;
      this.counts.adjustments++;
      if (run > 0) this.counts.dropped += run;
      else this.counts.repeated -= run;
    }
  }

  postStats() {
    this.framesSinceStats = 0;
    const { target, reason, automatic } = this.tuner;
    this.port.postMessage({
      fillFrames: this.fill,
      averageFrames: this.playing ? this.averageFill : 0,
      playing: this.playing,
      ...this.counts,
      targetFrames: target,
      reason,
      reasonMs: this.tuner.reasonMs,
      automatic,
      peaks: Array.from(this.peaks),
    });
    this.peaks.fill(0);
  }
}

// Passes its input through unchanged and sends copies, interleaved, from the
// first non-zero frame on.
const CAPTURE_BATCH_FRAMES = 2048;

class CaptureProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.channels = options.processorOptions.channels;
    this.recording = false;
    this.alive = true;
    this.expectedFrame = -1; // where the engine's clock should be at the next quantum
    this.port.onmessage = (event) => {
      if (!event.data.close) return;
      this.alive = false;
      if (this.batchFrames) this.port.postMessage(this.batch.slice(0, this.batchFrames * this.channels));
    };
    this.startBatch();
  }

  startBatch() {
    this.batch = new Float32Array(CAPTURE_BATCH_FRAMES * this.channels);
    this.batchFrames = 0;
  }

  process(inputs, outputs) {
    // Without an active connection the input has no channels: that is silence.
    const input = inputs[0];
    const output = outputs[0];
    const frames = output[0].length;
    // An engine that falls behind may move its clock on without rendering
    // the quanta in between: what was scheduled there is never heard. Told
    // apart from the page's own faults, with where in the capture it was.
    if (this.recording && currentFrame !== this.expectedFrame) {
      this.port.postMessage({ clockJump: currentFrame - this.expectedFrame, atCapturedFrame: this.capturedFrames });
    }
    this.expectedFrame = currentFrame + frames;
    for (let c = 0; c < output.length; c++) {
      if (input[c]) output[c].set(input[c]);
      else output[c].fill(0);
    }
    for (let i = 0; i < frames; i++) {
      if (!this.recording) {
        if (!input.some((channel) => channel[i] !== 0)) continue;
        this.recording = true;
        this.capturedFrames = 0;
        // Where on the context's clock the capture begins: with the
        // context's output timestamps, when each captured frame was heard.
        this.port.postMessage({ startFrame: currentFrame + i });
      }
      this.capturedFrames++;
      const base = this.batchFrames * this.channels;
      for (let c = 0; c < this.channels; c++) this.batch[base + c] = input[c] ? input[c][i] : 0;
      if (++this.batchFrames === CAPTURE_BATCH_FRAMES) {
        this.port.postMessage(this.batch, [this.batch.buffer]);
        this.startBatch();
      }
    }
    return this.alive;
  }
}

registerProcessor('reruduz-player', PlayerProcessor);
registerProcessor('reruduz-capture', CaptureProcessor);
