// The test hook's memory (?capture=1): what the "reruduz-capture" tap sent,
// interleaved frames from the first non-zero one on, for tests to compare with
// what the plug-in played.

// At most this many samples are kept (three minutes of stereo at 48 kHz); the
// frames past them are only counted, so a page left capturing cannot grow
// without bound.
const MAX_SAMPLES = 3 * 60 * 48000 * 2;
const MAX_CLOCK_JUMPS = 1000;

export class CaptureStore {
  /** limitFrames, if given: keep at most this many frames (tests of the limit). */
  constructor(limitFrames) {
    this.limitFrames = limitFrames > 0 ? Math.floor(limitFrames) : Infinity;
    this.channels = 0;
    this.frames = 0;     // kept
    this.pastLimit = 0;  // offered after the store was full
    this.data = new Float32Array(0);
    this.startFrame = -1; // the context frame of the first frame kept
    this.clockJumps = []; // {frames, atCapturedFrame}: the engine's clock moved on without rendering
  }

  /** A message of the capture tap: frames, or where they start. */
  receive(message, channels) {
    if (message instanceof Float32Array) this.append(message, channels);
    else if (Number.isInteger(message.clockJump)) this.noteClockJump(message);
    else if (this.startFrame < 0 && Number.isInteger(message.startFrame)) this.startFrame = message.startFrame;
  }

  noteClockJump({ clockJump, atCapturedFrame }) {
    if (this.clockJumps.length < MAX_CLOCK_JUMPS) this.clockJumps.push({ frames: clockJump, atCapturedFrame });
  }

  get capacityFrames() {
    return Math.min(this.limitFrames, Math.floor(MAX_SAMPLES / this.channels));
  }

  append(samples, channels) {
    if (!this.channels) this.channels = channels;
    if (channels !== this.channels) return;
    const offered = samples.length / channels;
    const kept = Math.max(0, Math.min(offered, this.capacityFrames - this.frames));
    this.pastLimit += offered - kept;
    if (!kept) return;
    const used = this.frames * channels;
    const needed = used + kept * channels;
    if (needed > this.data.length) {
      const grown = new Float32Array(Math.min(this.capacityFrames * channels, Math.max(2 * this.data.length, needed)));
      grown.set(this.data.subarray(0, used));
      this.data = grown;
    }
    this.data.set(samples.subarray(0, kept * channels), used);
    this.frames += kept;
  }

  base64(startFrame, numFrames) {
    const start = Math.max(0, Math.min(this.frames, startFrame));
    const end = Math.max(start, Math.min(this.frames, start + numFrames));
    const bytes = new Uint8Array(this.data.buffer, start * this.channels * 4, (end - start) * this.channels * 4);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
}
