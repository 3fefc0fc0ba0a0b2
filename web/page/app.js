// Zuradero Dozo web listener: takes the plug-in's audio packets from the relay's
// WebSocket and plays exactly those samples, with a small jitter buffer.

import { BufferPlayer } from './buffer-player.js';
import { CaptureStore } from './capture-store.js';
import { LivePlayer } from './live-player.js';
import { Connection } from './connection.js';
import { COMMON_RATES, DEFAULT_RATE, FRAMES_PER_PACKET, MAX_PLAYED_CHANNELS } from './constants.js';
import { Meters } from './meters.js';
import { firstChannels, parsePacket } from './packet.js';
import { MediaSessionControls, askForPlaybackSession } from './phone-session.js';
import { WorkletPlayer } from './worklet-player.js';

import { describeReason } from './latency-tuner.js';

const DEFAULT_TARGET_MS = 40;     // the fixed latency offered when auto is turned off
const MIN_TARGET_MS = 20;
const MAX_TARGET_MS = 500;
const MAX_GAP_SECONDS = 1;        // a longer hole in the sequence numbers is a resync
const MAX_MESSAGE_BYTES = 1024;
const CHAIN_RETRY_FIRST_MS = 1000;
const CHAIN_RETRY_MAX_MS = 10000;

const params = new URLSearchParams(location.search);

const clampTarget = (ms) => Math.min(MAX_TARGET_MS, Math.max(MIN_TARGET_MS, Math.round(ms)));

function readStored(key) {
  try { return localStorage.getItem(key); } catch { return null; }
}

function writeStored(key, value) {
  try { localStorage.setItem(key, value); } catch { /* private mode: not remembered */ }
}

/** The page: relay news, the Listen button, the audio chain and the test hooks. */
class App {
  constructor() {
    this.elements = Object.fromEntries(
      ['plugin', 'state', 'problem', 'region', 'listen', 'meters', 'fill', 'latency-reason', 'lost', 'underruns', 'name',
        'latency', 'latency-auto', 'listeners', 'settings', 'screen-off', 'screen-off-hint', 'live']
        .map((id) => [id, document.getElementById(id)]));
    this.meters = new Meters(this.elements.meters);
    this.capture = params.get('capture') === '1' ? new CaptureStore(Number(params.get('captureLimit'))) : null;
    this.forcedPlayer = params.get('player');

    this.relay = { plugin: '', state: '', region: '', maxNameLength: 40, names: [], count: 0 };
    this.streamRate = 0;      // the stream's rate once settled, else 0
    this.rateHint = 0;        // the latest rate known, likely the next stream's too
    this.streamChannels = 0;
    this.expectedSeq = null;
    this.lost = 0;
    this.packets = 0;
    this.listening = false;
    this.ctx = null;
    this.chain = null;        // {ctx, channels, streamChannels, kind, player, capture, fresh}
    this.chainBuild = 0;      // bumped to abandon a chain still being built
    this.chainRetryMs = CHAIN_RETRY_FIRST_MS;
    this.chainRetry = 0;
    this.workletModule = null; // {ctx, loading} of the latest addModule
    this.workletAttempts = 0;
    this.problem = '';        // why there is no sound, shown on the page
    this.closedCounts = { underruns: 0, dropped: 0, repeated: 0, skipped: 0, adjustments: 0 };
    this.gestureAt = 0;
    this.wakeLock = null;

    // ?latency=auto or ?latency=MS, else what was chosen last, else auto.
    const chosen = params.get('latency') || readStored('reruduz.latencyMs') || 'auto';
    this.latencyAuto = !(Number(chosen) > 0);
    this.targetMs = clampTarget(this.latencyAuto ? DEFAULT_TARGET_MS : Number(chosen));
    this.elements.latency.value = this.targetMs;
    this.elements['latency-auto'].checked = this.latencyAuto;
    this.elements.latency.disabled = this.latencyAuto;
    this.elements.name.value = readStored('reruduz.name') || '';

    // The encoded stream in an <audio> element, for listening with the screen
    // off (?screenoff=1 or what was chosen last).
    this.live = new LivePlayer(this.elements.live, () => this.render());
    this.screenOff = Boolean(this.live.format)
      && (params.get('screenoff') || readStored('reruduz.screenOff')) === '1';
    this.elements['screen-off'].checked = this.screenOff;
    this.elements['screen-off'].disabled = !this.live.format;
    if (!this.live.format) setText(this.elements['screen-off-hint'], 'This browser plays neither Opus nor MP3.');

    this.mediaSession = new MediaSessionControls({
      onPlay: () => { if (!this.listening || this.state()[0] === 'resume') this.onListenClick(); },
      onPause: () => { if (this.listening) this.stopListening(); },
    });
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
    const latencyAuto = this.elements['latency-auto'];
    listen.addEventListener('click', () => this.onListenClick());
    settings.addEventListener('submit', (event) => event.preventDefault());
    let nameTimer = 0;
    name.addEventListener('input', () => {
      writeStored('reruduz.name', name.value);
      clearTimeout(nameTimer);
      nameTimer = setTimeout(() => this.sendName(), 300);
    });
    const latencyChanged = () => {
      const value = Number(latency.value);
      this.latencyAuto = latencyAuto.checked;
      this.targetMs = clampTarget(Number.isFinite(value) && value > 0 ? value : DEFAULT_TARGET_MS);
      latency.value = this.targetMs;
      latency.disabled = this.latencyAuto;
      writeStored('reruduz.latencyMs', this.latencyAuto ? 'auto' : String(this.targetMs));
      if (this.chain) this.chain.player.setTarget(this.targetFrames(this.chain.ctx));
      this.render();
    };
    latency.addEventListener('change', latencyChanged);
    latencyAuto.addEventListener('change', latencyChanged);
    this.elements['screen-off'].addEventListener('change', (event) => {
      this.screenOff = event.target.checked;
      writeStored('reruduz.screenOff', this.screenOff ? '1' : '0');
      // A change is a tap: the other path may start right here.
      if (this.listening) {
        this.stopListening();
        this.onListenClick();
      }
    });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState !== 'visible' || !this.listening) return;
      this.resumeContext();
      this.acquireWakeLock();
    });
  }

  // 0 asks the players for auto latency.
  targetFrames(ctx) { return this.latencyAuto ? 0 : Math.round(this.targetMs * ctx.sampleRate / 1000); }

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
        // The rate of the stream now, or 0 while it is not settled: it may
        // have changed while this page was away.
        if (COMMON_RATES.includes(message.rate)) this.settleRate(message.rate);
        else this.forgetRate();
        break;
      case 'plugin': relay.plugin = message.name || ''; break;
      case 'state': relay.state = message.state || ''; break;
      case 'stream':
        if (message.channels) this.streamChannels = message.channels;
        this.forgetRate(message.rate);
        break;
      case 'rate':
        if (COMMON_RATES.includes(message.rate)) this.settleRate(message.rate);
        break;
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
    if (chain.streamChannels !== packet.channels) return this.buildChain();
    if (resync || chain.fresh) {
      chain.player.reset();
      chain.fresh = false;
      gapFrames = 0;
    }
    const samples = packet.channels > chain.channels ? firstChannels(packet.samples, packet.channels, chain.channels) : packet.samples;
    chain.player.push(samples, gapFrames, packet.seq);
  }

  //---------------------------------------------------------------- audio
  onListenClick() {
    if (this.listening && this.state()[0] !== 'resume') return this.stopListening();
    this.gestureAt = performance.now();
    askForPlaybackSession();
    if (this.screenOff) {
      this.listening = this.live.start();
      this.render();
      return;
    }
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
    this.chainBuild++;
    clearTimeout(this.chainRetry);
    this.problem = '';
    this.closeChain();
    this.live.stop();
    if (this.ctx) this.ctx.suspend().catch(() => {});
    if (this.wakeLock) this.wakeLock.release().catch(() => {});
    this.wakeLock = null;
    this.meters.clear();
    this.render();
  }

  replaceContext() {
    this.closeChain();
    if (this.ctx) this.ctx.close().catch(() => {});
    const sampleRate = this.streamRate || this.rateHint || DEFAULT_RATE;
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
  }

  resumeContext() {
    if (this.ctx) this.ctx.resume().catch(() => {});
  }

  // A stream's rate never changes: the plug-in starts a new stream when the
  // DAW's does. The relay tells each new stream (over TCP, so the news is
  // never lost as a first packet can be), then its rate once its measure has
  // held, for every stream, even at the rate before. Until then the page plays
  // on at the rate before, the likeliest.
  forgetRate(hint = 0) {
    this.streamRate = 0;
    if (COMMON_RATES.includes(hint)) this.rateHint = hint;
  }

  settleRate(rate) {
    this.streamRate = rate;
    this.rateHint = rate;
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

  // A failed addModule stays failed for its address in that context: each
  // attempt after one asks under an address of its own.
  loadWorklet(ctx) {
    if (this.workletModule && this.workletModule.ctx === ctx) return this.workletModule.loading;
    const attempt = this.workletAttempts++;
    const address = (file) => (attempt ? `${file}?attempt=${attempt}` : file);
    // The tuner first: the player finds it in the worklet's scope.
    const loading = ctx.audioWorklet.addModule(address('latency-tuner.js'))
      .then(() => ctx.audioWorklet.addModule(address('player-worklet.js')));
    const module = { ctx, loading };
    this.workletModule = module;
    loading.catch(() => { if (this.workletModule === module) this.workletModule = null; });
    return loading;
  }

  async buildChain() {
    const build = ++this.chainBuild;
    clearTimeout(this.chainRetry);
    this.closeChain();
    const ctx = this.ctx;
    const abandoned = () => build !== this.chainBuild || ctx !== this.ctx || !this.listening;
    try {
      const kind = this.playerKind();
      const wantCapture = this.capture && window.isSecureContext;
      if (kind === 'worklet' || wantCapture) await this.loadWorklet(ctx);
      if (abandoned()) return;
      this.chain = this.makeChain(ctx, kind, wantCapture);
      this.chainRetryMs = CHAIN_RETRY_FIRST_MS;
      this.problem = '';
    } catch (error) {
      if (abandoned()) return;
      // A network that failed for a moment, a browser short of something:
      // try again a while later instead of staying silent until a reload.
      console.error('the audio chain could not be built', error);
      // Engines end some messages with a full stop of their own.
      const reason = String((error && error.message) || error).replace(/\.+$/, '');
      this.problem = `No sound: ${reason}. Trying again…`;
      this.chainRetry = setTimeout(() => { if (build === this.chainBuild) this.buildChain(); }, this.chainRetryMs);
      this.chainRetryMs = Math.min(CHAIN_RETRY_MAX_MS, 2 * this.chainRetryMs);
    }
    this.render();
  }

  makeChain(ctx, kind, wantCapture) {
    const streamChannels = this.streamChannels || 2;
    const channels = Math.min(streamChannels, MAX_PLAYED_CHANNELS);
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
      capture.port.onmessage = (event) => this.capture.receive(event.data, channels);
      capture.connect(destination);
      output = capture;
    }
    const Player = kind === 'worklet' ? WorkletPlayer : BufferPlayer;
    let player;
    try {
      player = new Player(ctx, output, channels, this.targetFrames(ctx));
    } catch (error) {
      if (capture) capture.disconnect();
      throw error;
    }
    this.meters.setChannels(channels);
    return { ctx, channels, streamChannels, kind, player, capture, fresh: true };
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
    setText(elements.problem, this.problem);
    elements.problem.hidden = !this.problem;
    setText(elements.listen, this.listening && key !== 'resume' ? 'Stop' : 'Listen');
    elements.listen.classList.toggle('stop', this.listening && key !== 'resume');
    setText(elements.plugin, relay.plugin ? `Plug-in on ${relay.plugin}` : 'Looking for the plug-in…');
    setText(elements.region, relay.region || 'No region');
    elements.region.classList.toggle('empty', !relay.region);
    setText(elements.listeners, this.listenersText());
    this.mediaSession.show(relay.region, relay.plugin, this.listening && key === 'listening');

    const stats = this.stats();
    if (this.live.playing) {
      // Compressed, with seconds of latency: said plainly.
      setText(elements.fill, stats.liveLatencyS !== null ? `${stats.liveLatencyS.toFixed(1)} s` : '–');
      setText(elements['latency-reason'], `screen-off stream (${stats.liveFormat}): compressed, not bit-exact`);
    } else {
      const playing = this.listening && stats.latencyMs > 0;
      setText(elements.fill, playing ? `${Math.round(stats.latencyMs)} ms` : '–');
      setText(elements['latency-reason'], this.listening ? stats.latencyReason : (this.latencyAuto ? 'auto' : 'fixed'));
    }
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
    let current = null;
    if (chain) {
      current = chain.player.stats();
      for (const key of Object.keys(counts)) counts[key] += current[key];
    }
    const contextRate = this.ctx ? this.ctx.sampleRate : 0;
    const msOf = (frames) => (contextRate ? frames * 1000 / contextRate : 0);
    // What the output adds to the jitter buffer, where the browser says.
    const outputLatencyMs = this.ctx ? 1000 * ((this.ctx.baseLatency || 0) + (this.ctx.outputLatency || 0)) : 0;
    const bufferMs = current && current.playing ? msOf(current.averageFrames) : 0;
    return {
      ...this.live.stats(),
      path: this.live.playing ? 'live' : 'webaudio',
      state: this.state()[0],
      relayState: this.relay.state,
      player: chain ? chain.kind : this.playerKind(),
      listening: this.listening,
      ...counts,
      lost: this.lost,
      packets: this.packets,
      fillMs: current ? msOf(current.fillFrames) : 0,
      targetMs: current ? msOf(current.targetFrames) : (this.latencyAuto ? 0 : this.targetMs),
      latencyMode: this.latencyAuto ? 'auto' : 'fixed',
      latencyMs: bufferMs ? bufferMs + outputLatencyMs : 0,
      bufferMs,
      outputLatencyMs,
      latencyReason: current ? describeReason(current.reason, current.reasonMs, current.automatic) : '',
      rate: this.streamRate,
      contextRate,
      channels: this.streamChannels,
      playedChannels: chain ? chain.channels : 0,
      problem: this.problem,
      region: this.relay.region,
      plugin: this.relay.plugin,
      secure: window.isSecureContext,
      audioSession: navigator.audioSession ? navigator.audioSession.type : '',
      mediaTitle: navigator.mediaSession && navigator.mediaSession.metadata ? navigator.mediaSession.metadata.title : '',
      mediaArtist: navigator.mediaSession && navigator.mediaSession.metadata ? navigator.mediaSession.metadata.artist : '',
      connects: this.connection.connects,
      silences: this.connection.silences,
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
  captureChannels: () => (app.capture ? app.capture.channels : 0),
  capturePastLimit: () => (app.capture ? app.capture.pastLimit : 0),
  captureClockJumps: () => (app.capture ? app.capture.clockJumps : []),
  captureChunk: (startFrame, numFrames) => (app.capture ? app.capture.base64(startFrame, numFrames) : ''),
  // When the captured frames were heard: the capture's first frame on the
  // context's clock, and a reading of the output's clock against the page's.
  captureTiming: () => {
    const ctx = app.ctx;
    const stamp = ctx && ctx.getOutputTimestamp ? ctx.getOutputTimestamp() : {};
    return {
      startFrame: app.capture ? app.capture.startFrame : -1,
      rate: ctx ? ctx.sampleRate : 0,
      contextTime: stamp.contextTime ?? -1,
      performanceTime: stamp.performanceTime ?? -1,
      timeOrigin: performance.timeOrigin,
      now: performance.now(),
      // The context's clock read at the same moment, and the latency it says
      // its output adds: a second way to time a frame, for an engine whose
      // output timestamps are not on the page's clock.
      currentTime: ctx ? ctx.currentTime : -1,
      baseLatency: ctx?.baseLatency ?? 0,
      outputLatency: ctx?.outputLatency ?? 0,
    };
  },
};
