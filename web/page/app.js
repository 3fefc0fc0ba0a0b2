'use strict';
// Zuradero Dozo web listener: takes the plug-in's audio packets from the relay's
// WebSocket and plays exactly those samples, with a small jitter buffer.

const FRAMES_PER_PACKET = 128;
const HEADER_BYTES = 12;
const DEFAULT_RATE = 48000;
const DEFAULT_TARGET_MS = 40;
const MIN_TARGET_MS = 20;
const MAX_TARGET_MS = 500;
const SKIP_MARGIN_SECONDS = 0.3;  // fill this far over the target: the page was stalled
const AVERAGE_SECONDS = 1;        // time constant of the averaged fill
const CORRECTION_SECONDS = 0.1;   // at most one dropped or repeated frame this often
const LEAD_MARGIN_SECONDS = 0.004; // scheduling margin beyond a render burst and a quantum
const MAX_GAP_SECONDS = 1;        // a longer hole in the sequence numbers is a resync
const MAX_START_PAD = 16;         // zero frames a buffer may start early by
const COMMON_RATES = [8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000];
const RATE_HOLD_MS = 2000;        // a rate estimate must hold this long to be believed
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 2000;
const RETRY_FULL_MS = 10000;
const CONNECT_TIMEOUT_MS = 5000;
const MAX_MESSAGE_BYTES = 1024;
const METER_FLOOR_DB = -60;
const METER_FALL_DB_PER_SECOND = 24;

const params = new URLSearchParams(location.search);
const hostIsLittleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

const clampTarget = (ms) => Math.min(MAX_TARGET_MS, Math.max(MIN_TARGET_MS, Math.round(ms)));
const driftBand = (targetFrames, rate) => Math.max(0.01 * rate, targetFrames / 4);

function readStored(key) {
  try { return localStorage.getItem(key); } catch { return null; }
}

function writeStored(key, value) {
  try { localStorage.setItem(key, value); } catch { /* private mode: not remembered */ }
}

/** One binary WebSocket message: the plug-in's datagram, or null if malformed. */
function parsePacket(buffer) {
  if (buffer.byteLength < HEADER_BYTES) return null;
  const view = new DataView(buffer);
  const frames = view.getUint16(8, true);
  const channels = view.getUint8(10);
  if (frames !== FRAMES_PER_PACKET || channels < 1) return null;
  if (buffer.byteLength !== HEADER_BYTES + frames * channels * 4) return null;
  let samples;
  if (hostIsLittleEndian) {
    samples = new Float32Array(buffer, HEADER_BYTES);
  } else {
    samples = new Float32Array(frames * channels);
    for (let i = 0; i < samples.length; i++) samples[i] = view.getFloat32(HEADER_BYTES + 4 * i, true);
  }
  return { seq: view.getUint32(0, true), channels, first: view.getUint8(11) === 1, samples };
}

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

//==============================================================================
/** The WebSocket to the relay, reconnecting by itself. */
class Connection {
  constructor(handlers) {
    this.handlers = handlers;
    this.url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
    this.socket = null;
    this.connects = 0;
    this.attempts = 0;
    this.full = false;
    this.retryMs = RETRY_FIRST_MS;
    this.open();
  }

  get isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  open() {
    this.attempts++;
    const socket = new WebSocket(this.url);
    socket.binaryType = 'arraybuffer';
    // A relay that went away without a word (a phone changed networks) may
    // leave the attempt hanging: give up on it and try again.
    const giveUp = setTimeout(() => socket.close(), CONNECT_TIMEOUT_MS);
    socket.onopen = () => {
      clearTimeout(giveUp);
      this.connects++;
      this.retryMs = RETRY_FIRST_MS;
      this.full = false;
      this.handlers.onOpen();
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') return this.handlers.onPacket(event.data);
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      if (message && message.type === 'full') this.full = true;
      this.handlers.onMessage(message);
    };
    socket.onclose = () => {
      clearTimeout(giveUp);
      this.socket = null;
      const delay = this.full ? RETRY_FULL_MS : this.retryMs;
      this.retryMs = Math.min(RETRY_MAX_MS, this.retryMs * 1.5);
      setTimeout(() => this.open(), delay);
      this.handlers.onClose();
    };
    this.socket = socket;
  }

  send(message) {
    if (this.isOpen) this.socket.send(JSON.stringify(message));
  }
}

//==============================================================================
/** Plays on the audio thread through the "reruduz-player" processor, which
    holds the jitter buffer (player-worklet.js). */
class WorkletPlayer {
  constructor(ctx, output, channels, targetFrames) {
    this.channels = channels;
    this.node = new AudioWorkletNode(ctx, 'reruduz-player', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [channels],
      processorOptions: { channels, targetFrames },
    });
    this.node.connect(output);
    this.latest = { fillFrames: 0, underruns: 0, dropped: 0, repeated: 0, skipped: 0 };
    this.peaks = new Float32Array(channels);
    this.node.port.onmessage = (event) => {
      this.latest = event.data;
      event.data.peaks.forEach((peak, c) => { this.peaks[c] = Math.max(this.peaks[c], peak); });
    };
  }

  push(samples, gapFrames, seq) {
    this.node.port.postMessage({ samples, channels: this.channels, seq, gapFrames }, [samples.buffer]);
  }

  reset() { this.node.port.postMessage({ reset: true }); }

  setTarget(targetFrames) { this.node.port.postMessage({ targetFrames }); }

  stats() { return this.latest; }

  takePeaks() {
    const peaks = Array.from(this.peaks);
    this.peaks.fill(0);
    return peaks;
  }

  close() {
    this.node.port.postMessage({ close: true });
    this.node.disconnect();
  }
}

//==============================================================================
/** Plays on the main thread: each packet becomes an AudioBufferSourceNode
    started at an exact frame position, right after the previous one. */
class BufferPlayer {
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

  currentFrame() { return Math.round(this.ctx.currentTime * this.rate); }

  fillFrames(now) {
    return (this.playing ? Math.max(0, this.nextFrame - now) : 0) + this.pendingFrames;
  }

  pump() {
    if (this.ctx.state !== 'running') return this.dropOldestPending(this.targetFrames);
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
      if (now === 0 || this.pendingFrames + this.leadFrames < this.targetFrames) return;
      this.dropOldestPending(this.targetFrames - this.leadFrames);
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
    if (fill > this.targetFrames + SKIP_MARGIN_SECONDS * this.rate) this.cancelNewest(now);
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
    const band = driftBand(this.targetFrames, this.rate);
    let correction = 0;
    if (this.averageFill > this.targetFrames + band) {
      correction = -1;
      this.counts.dropped++;
    } else if (this.averageFill < this.targetFrames - band) {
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
      if (last.start < now + this.leadFrames || this.nextFrame - last.frames - now < this.targetFrames) break;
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

//==============================================================================
/** What the "reruduz-capture" tap sent: interleaved frames from the first
    non-zero one on, for tests to compare with what the plug-in played. */
class CaptureStore {
  constructor() {
    this.channels = 0;
    this.frames = 0;
    this.data = new Float32Array(0);
  }

  append(samples, channels) {
    if (!this.channels) this.channels = channels;
    if (channels !== this.channels) return;
    const used = this.frames * channels;
    if (used + samples.length > this.data.length) {
      const grown = new Float32Array(Math.max(2 * this.data.length, used + samples.length));
      grown.set(this.data.subarray(0, used));
      this.data = grown;
    }
    this.data.set(samples, used);
    this.frames += samples.length / channels;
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

//==============================================================================
/** One bar per channel: peak level in dB, falling back slowly. */
class Meters {
  constructor(container) {
    this.container = container;
    this.bars = [];
    this.levels = [];
    this.updatedAt = 0;
  }

  setChannels(count) {
    if (count === this.bars.length) return;
    this.container.textContent = '';
    this.bars = [];
    this.levels = [];
    for (let c = 0; c < count; c++) {
      const row = document.createElement('div');
      row.className = 'meter';
      const name = document.createElement('span');
      name.className = 'meter-name';
      name.textContent = count === 2 ? 'LR'[c] : String(c + 1);
      const track = document.createElement('div');
      track.className = 'meter-track';
      const bar = document.createElement('div');
      bar.className = 'meter-bar';
      track.append(bar);
      row.append(name, track);
      this.container.append(row);
      this.bars.push(bar);
      this.levels.push(METER_FLOOR_DB);
    }
  }

  clear() {
    this.levels.fill(METER_FLOOR_DB);
    for (const bar of this.bars) bar.style.clipPath = '';
  }

  update(peaks, now) {
    const fall = METER_FALL_DB_PER_SECOND * Math.min(1, (now - this.updatedAt) / 1000);
    this.updatedAt = now;
    this.bars.forEach((bar, c) => {
      const db = peaks[c] > 0 ? 20 * Math.log10(peaks[c]) : METER_FLOOR_DB;
      this.levels[c] = Math.max(METER_FLOOR_DB, db, this.levels[c] - fall);
      const fraction = Math.min(1, (this.levels[c] - METER_FLOOR_DB) / -METER_FLOOR_DB);
      bar.style.clipPath = `inset(0 ${(100 - 100 * fraction).toFixed(1)}% 0 0)`;
    });
  }
}

//==============================================================================
/** The page: relay news, the Listen button, the audio chain and the test hooks. */
class App {
  constructor() {
    this.elements = Object.fromEntries(
      ['plugin', 'state', 'region', 'listen', 'meters', 'fill', 'lost', 'underruns', 'name', 'latency', 'listeners', 'settings']
        .map((id) => [id, document.getElementById(id)]));
    this.meters = new Meters(this.elements.meters);
    this.capture = params.get('capture') === '1' ? new CaptureStore() : null;
    this.forcedPlayer = params.get('player');

    this.relay = { plugin: '', state: '', region: '', maxNameLength: 40, names: [], count: 0 };
    this.streamRate = 0;      // the stream's rate once settled, else 0
    this.rateCandidate = 0;   // an estimate waiting to hold
    this.rateTimer = 0;
    this.streamChannels = 0;
    this.expectedSeq = null;
    this.lost = 0;
    this.packets = 0;
    this.listening = false;
    this.ctx = null;
    this.chain = null;        // {ctx, channels, kind, player, capture}
    this.chainBuild = 0;      // bumped to abandon a chain still being built
    this.closedCounts = { underruns: 0, dropped: 0, repeated: 0, skipped: 0 };
    this.gestureAt = 0;
    this.wakeLock = null;

    const latencyParam = Number(params.get('latency'));
    const storedTarget = Number(readStored('reruduz.latencyMs'));
    this.targetMs = clampTarget(latencyParam || storedTarget || DEFAULT_TARGET_MS);
    this.elements.latency.value = this.targetMs;
    this.elements.name.value = readStored('reruduz.name') || '';

    this.bindControls();
    this.connection = new Connection({
      onOpen: () => this.onOpen(),
      onClose: () => this.render(),
      onMessage: (message) => this.onMessage(message),
      onPacket: (buffer) => this.onPacket(buffer),
    });
    setInterval(() => this.render(), 250);
    this.render();
  }

  bindControls() {
    const { listen, name, latency, settings } = this.elements;
    listen.addEventListener('click', () => this.onListenClick());
    settings.addEventListener('submit', (event) => event.preventDefault());
    let nameTimer = 0;
    name.addEventListener('input', () => {
      writeStored('reruduz.name', name.value);
      clearTimeout(nameTimer);
      nameTimer = setTimeout(() => this.sendName(), 300);
    });
    latency.addEventListener('change', () => {
      const value = Number(latency.value);
      this.targetMs = clampTarget(Number.isFinite(value) && value > 0 ? value : DEFAULT_TARGET_MS);
      latency.value = this.targetMs;
      writeStored('reruduz.latencyMs', String(this.targetMs));
      if (this.chain) this.chain.player.setTarget(this.targetFrames(this.chain.ctx));
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState !== 'visible' || !this.listening) return;
      this.resumeContext();
      this.acquireWakeLock();
    });
  }

  targetFrames(ctx) { return Math.round(this.targetMs * ctx.sampleRate / 1000); }

  sendName() {
    const limit = this.relay.maxNameLength || 40;
    let name = this.elements.name.value.trim().slice(0, limit);
    while (new TextEncoder().encode(JSON.stringify({ type: 'name', name })).length > MAX_MESSAGE_BYTES) name = name.slice(0, -1);
    this.connection.send({ type: 'name', name });
  }

  //---------------------------------------------------------------- relay
  onOpen() {
    this.expectedSeq = null; // nothing is known of the packets missed while away
    this.sendName();
    this.render();
  }

  onMessage(message) {
    const relay = this.relay;
    switch (message.type) {
      case 'welcome':
        relay.plugin = message.plugin || '';
        relay.state = message.state || '';
        relay.region = message.region || '';
        relay.maxNameLength = message.maxNameLength || relay.maxNameLength;
        this.elements.name.maxLength = relay.maxNameLength;
        if (message.channels) this.streamChannels = message.channels;
        this.onRateEstimate(message.rate);
        break;
      case 'plugin': relay.plugin = message.name || ''; break;
      case 'state': relay.state = message.state || ''; break;
      case 'stream':
        if (message.channels) this.streamChannels = message.channels;
        this.onRateEstimate(message.rate);
        break;
      case 'rate': this.onRateEstimate(message.rate); break;
      case 'region': relay.region = message.name || ''; break;
      case 'listeners':
        relay.names = Array.isArray(message.names) ? message.names : [];
        relay.count = message.count || relay.names.length;
        break;
    }
    this.render();
  }

  onPacket(buffer) {
    const packet = parsePacket(buffer);
    if (!packet) return;
    this.packets++;
    if (packet.first) this.unsettleRate();
    const newStream = packet.first || packet.channels !== this.streamChannels;
    const maxGap = Math.round(MAX_GAP_SECONDS * (this.streamRate || DEFAULT_RATE) / FRAMES_PER_PACKET);
    let resync = newStream || this.expectedSeq === null;
    let gapFrames = 0;
    if (!resync) {
      const missing = (packet.seq - this.expectedSeq) >>> 0;
      const late = (this.expectedSeq - packet.seq) >>> 0;
      if (late > 0 && late <= maxGap) return; // its place was already played or filled
      if (missing <= maxGap) {
        this.lost += missing;
        gapFrames = missing * FRAMES_PER_PACKET;
      } else {
        resync = true;
      }
    }
    this.expectedSeq = (packet.seq + 1) >>> 0;
    this.streamChannels = packet.channels;
    if (!this.listening) return;

    const chain = this.chain;
    if (!chain || chain.ctx !== this.ctx) return; // still being built
    if (chain.channels !== packet.channels) return this.buildChain();
    if (resync || chain.fresh) {
      chain.player.reset();
      chain.fresh = false;
      gapFrames = 0;
    }
    chain.player.push(packet.samples, gapFrames, packet.seq);
  }

  //---------------------------------------------------------------- audio
  onListenClick() {
    if (this.listening && this.state()[0] !== 'resume') return this.stopListening();
    this.gestureAt = performance.now();
    // Created and resumed right here, inside the tap: iOS only allows that.
    if (!this.ctx || (this.streamRate && this.ctx.sampleRate !== this.streamRate)) this.replaceContext();
    this.resumeContext();
    if (!this.listening) {
      this.listening = true;
      this.buildChain();
      this.acquireWakeLock();
      requestAnimationFrame((now) => this.animate(now));
    }
    this.render();
  }

  stopListening() {
    this.listening = false;
    this.closeChain();
    this.ctx.suspend().catch(() => {});
    if (this.wakeLock) this.wakeLock.release().catch(() => {});
    this.wakeLock = null;
    this.meters.clear();
    this.render();
  }

  replaceContext() {
    this.closeChain();
    if (this.ctx) this.ctx.close().catch(() => {});
    const sampleRate = this.streamRate || DEFAULT_RATE;
    let ctx;
    try {
      ctx = new AudioContext({ sampleRate, latencyHint: 'interactive' });
    } catch {
      ctx = new AudioContext({ latencyHint: 'interactive' }); // plays, at the wrong rate
    }
    ctx.onstatechange = () => {
      if (this.listening && ctx === this.ctx && (ctx.state === 'suspended' || ctx.state === 'interrupted')) this.resumeContext();
      this.render();
    };
    this.ctx = ctx;
    this.workletModule = null;
  }

  resumeContext() {
    if (this.ctx) this.ctx.resume().catch(() => {});
  }

  // The relay measures the rate, and its estimate may wobble for a while (and
  // starts over when the relay restarts). A stream's rate never changes: the
  // plug-in starts a new stream, flagged in its first packet, when the DAW's
  // does. So the first estimate that holds, or that the context already has,
  // settles the rate until the next stream.
  unsettleRate() {
    this.streamRate = 0;
    this.rateCandidate = 0;
    clearTimeout(this.rateTimer);
  }

  onRateEstimate(rate) {
    if (this.streamRate || rate === this.rateCandidate) return;
    clearTimeout(this.rateTimer);
    this.rateCandidate = 0;
    if (!COMMON_RATES.includes(rate)) return; // unknown (0), or not settled yet
    if (this.ctx && this.ctx.sampleRate === rate) return this.settleRate(rate);
    this.rateCandidate = rate;
    this.rateTimer = setTimeout(() => this.settleRate(rate), RATE_HOLD_MS);
  }

  settleRate(rate) {
    clearTimeout(this.rateTimer);
    this.streamRate = rate;
    this.rateCandidate = 0;
    const ctx = this.ctx;
    if (!ctx || ctx.sampleRate === rate) return;
    if (!this.listening) {
      // The next tap makes one at the right rate.
      ctx.close().catch(() => {});
      this.ctx = null;
      return;
    }
    // Outside a tap: iOS may leave it suspended until the next one.
    this.replaceContext();
    this.resumeContext();
    this.buildChain();
  }

  // AudioWorklet exists only in secure contexts (https, localhost).
  playerKind() {
    const workletAvailable = window.isSecureContext && typeof AudioWorkletNode === 'function';
    return workletAvailable && this.forcedPlayer !== 'buffers' ? 'worklet' : 'buffers';
  }

  loadWorklet(ctx) {
    if (!this.workletModule) this.workletModule = ctx.audioWorklet.addModule('player-worklet.js');
    return this.workletModule;
  }

  async buildChain() {
    const build = ++this.chainBuild;
    this.closeChain();
    const ctx = this.ctx;
    const channels = this.streamChannels || 2;
    const kind = this.playerKind();
    const wantCapture = this.capture && window.isSecureContext;
    if (kind === 'worklet' || wantCapture) {
      try {
        await this.loadWorklet(ctx);
      } catch (error) {
        if (ctx === this.ctx) console.error('player-worklet.js did not load', error);
        return;
      }
    }
    if (build !== this.chainBuild || ctx !== this.ctx || !this.listening) return;

    const destination = ctx.destination;
    if (destination.maxChannelCount >= 2) destination.channelCount = Math.min(Math.max(channels, 2), destination.maxChannelCount);
    let output = destination;
    let capture = null;
    if (wantCapture) {
      capture = new AudioWorkletNode(ctx, 'reruduz-capture', {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [channels],
        channelCount: channels,
        channelCountMode: 'explicit',
        channelInterpretation: 'discrete',
        processorOptions: { channels },
      });
      capture.port.onmessage = (event) => this.capture.append(event.data, channels);
      capture.connect(destination);
      output = capture;
    }
    const Player = kind === 'worklet' ? WorkletPlayer : BufferPlayer;
    const player = new Player(ctx, output, channels, this.targetFrames(ctx));
    this.chain = { ctx, channels, kind, player, capture, fresh: true };
    this.meters.setChannels(channels);
  }

  closeChain() {
    const chain = this.chain;
    if (!chain) return;
    this.chain = null;
    const counts = chain.player.stats();
    for (const key of Object.keys(this.closedCounts)) this.closedCounts[key] += counts[key];
    chain.player.close();
    if (chain.capture) {
      chain.capture.port.postMessage({ close: true }); // it sends what it still holds
      chain.capture.disconnect();
    }
  }

  async acquireWakeLock() {
    if (!('wakeLock' in navigator) || this.wakeLock || document.visibilityState !== 'visible') return;
    try {
      const lock = await navigator.wakeLock.request('screen');
      lock.addEventListener('release', () => { if (this.wakeLock === lock) this.wakeLock = null; });
      if (this.listening) this.wakeLock = lock;
      else lock.release();
    } catch { /* refused (battery saver, no permission): the screen may sleep */ }
  }

  //---------------------------------------------------------------- display
  state() {
    const connection = this.connection;
    const ctx = this.ctx;
    if (connection.full) return ['full', 'Relay full — try again later'];
    if (!connection.isOpen) return connection.connects || connection.attempts > 1 ? ['reconnecting', 'Reconnecting…'] : ['connecting', 'Connecting…'];
    const waitingForTap = this.listening && ctx && ctx.state !== 'running' && performance.now() - this.gestureAt > 1000;
    if (waitingForTap) return ['resume', 'Tap Listen to resume'];
    if (!this.listening) return ['idle', 'Tap Listen to start'];
    if (this.relay.state === 'waiting') return ['waiting', 'Plug-in not streaming'];
    if (this.relay.state === 'streaming') return ['listening', 'Listening'];
    return ['connecting', 'Connecting…'];
  }

  render() {
    const { elements, relay } = this;
    const [key, words] = this.state();
    setText(elements.state, words);
    elements.state.dataset.state = key;
    setText(elements.listen, this.listening && key !== 'resume' ? 'Stop' : 'Listen');
    elements.listen.classList.toggle('stop', this.listening && key !== 'resume');
    setText(elements.plugin, relay.plugin ? `Plug-in on ${relay.plugin}` : 'Looking for the plug-in…');
    setText(elements.region, relay.region || 'No region');
    elements.region.classList.toggle('empty', !relay.region);
    setText(elements.listeners, this.listenersText());

    const stats = this.stats();
    setText(elements.fill, `${this.listening ? Math.round(stats.fillMs) : '–'} / ${stats.targetMs} ms`);
    setText(elements.lost, String(stats.lost));
    setText(elements.underruns, String(stats.underruns));
  }

  listenersText() {
    const { names, count } = this.relay;
    if (!count) return '';
    if (!names.length) return `${count} listening`;
    const others = count - names.length;
    const rest = others > 0 ? ` and ${others} other${others > 1 ? 's' : ''}` : '';
    return `${count} listening: ${names.join(', ')}${rest}`;
  }

  animate(now) {
    if (!this.listening) return;
    if (this.chain) this.meters.update(this.chain.player.takePeaks(), now);
    requestAnimationFrame((next) => this.animate(next));
  }

  //---------------------------------------------------------------- test hooks
  stats() {
    const chain = this.chain;
    const counts = { ...this.closedCounts };
    let fillFrames = 0;
    if (chain) {
      const current = chain.player.stats();
      for (const key of Object.keys(counts)) counts[key] += current[key];
      fillFrames = current.fillFrames;
    }
    const contextRate = this.ctx ? this.ctx.sampleRate : 0;
    return {
      state: this.state()[0],
      relayState: this.relay.state,
      player: chain ? chain.kind : this.playerKind(),
      listening: this.listening,
      ...counts,
      lost: this.lost,
      packets: this.packets,
      fillMs: contextRate ? fillFrames * 1000 / contextRate : 0,
      targetMs: this.targetMs,
      rate: this.streamRate || this.rateCandidate,
      contextRate,
      channels: this.streamChannels,
      region: this.relay.region,
      plugin: this.relay.plugin,
      secure: window.isSecureContext,
      connects: this.connection.connects,
    };
  }
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

const app = new App();
window.reruduz = {
  stats: () => app.stats(),
  captureFrames: () => (app.capture ? app.capture.frames : 0),
  captureChunk: (startFrame, numFrames) => (app.capture ? app.capture.base64(startFrame, numFrames) : ''),
};
