// A recorder of what a page plays, for pages whose own capture hook cannot
// run: that hook is an AudioWorklet, which exists only in secure contexts.
// Every node the page connects to a context's destination is also connected
// to a ScriptProcessorNode (there in any context) that keeps its input,
// interleaved, from the first sounding frame on. Installed by the test
// before Listen is tapped, as window.reruduzTap, with the capture hook's
// calls (captureFrames, captureChannels, captureChunk). The recorder is made
// with the context, inside the tap: made on the player's first connect, it
// would hold up the player's scheduling just as it starts.
//
// A ScriptProcessorNode may lose input: Chromium's audio thread skips a
// render quantum whenever the page's thread holds the node's buffers. So a
// clock (a looped ramp of frame numbers) goes in beside the page's audio, and
// tells where the recorder lost frames; the handler only copies, to hold the
// buffers as briefly as it can, and the copies are looked at later.
(() => {
  if (window.reruduzTap) return;
  // The longest buffer: the page's thread may be this late (341 ms at 48 kHz)
  // before the browser overwrites input it has not yet handed over.
  const BUFFER_FRAMES = 16384;
  const CHANNELS = 2;
  const CLOCK_FRAMES = 1 << 16; // frame numbers, exact in float32; far longer than a loss
  const connect = AudioNode.prototype.connect;
  const taps = new Map();
  const blocks = [];    // copies not yet looked at: [channel 0, channel 1, clock]
  let data = new Float32Array(CHANNELS * 48000 * 30);
  let frames = 0;
  let blockCount = 0;
  let clock = null;     // the clock's next value
  const losses = [];    // {at: frame of the recording, frames lost}

  function keep(channels, from, to) {
    if ((frames + to - from) * CHANNELS > data.length) {
      const grown = new Float32Array(Math.max(2 * data.length, (frames + to - from) * CHANNELS));
      grown.set(data);
      data = grown;
    }
    let at = frames * CHANNELS;
    for (let i = from; i < to; i++) {
      for (let c = 0; c < CHANNELS; c++) data[at++] = channels[c][i];
    }
    frames += to - from;
  }

  function firstSounding(channels) {
    let first = channels[0].length;
    for (let c = 0; c < CHANNELS; c++) {
      const index = channels[c].findIndex((sample) => sample !== 0);
      if (index >= 0) first = Math.min(first, index);
    }
    return first;
  }

  // Moves the copies into the recording, noting where the clock skipped.
  function look() {
    for (const block of blocks.splice(0)) {
      const ticks = block[CHANNELS];
      let from = frames ? 0 : firstSounding(block);
      for (let i = 0; i < ticks.length; i++) {
        const expected = clock === null ? ticks[i] : clock;
        clock = (ticks[i] + 1) % CLOCK_FRAMES;
        if (ticks[i] === expected) continue;
        const lost = (ticks[i] - expected + CLOCK_FRAMES) % CLOCK_FRAMES;
        if (frames || i >= from) {
          if (i > from) keep(block, from, i);
          losses.push({ at: frames, frames: lost });
          from = i;
        }
      }
      if (from < ticks.length) keep(block, from, ticks.length);
    }
  }

  function tapFor(ctx) {
    let tap = taps.get(ctx);
    if (tap) return tap;
    const splitter = new ChannelSplitterNode(ctx, { numberOfOutputs: CHANNELS });
    const merger = new ChannelMergerNode(ctx, { numberOfInputs: CHANNELS + 1 });
    for (let c = 0; c < CHANNELS; c++) connect.call(splitter, merger, c, c);
    const ramp = ctx.createBuffer(1, CLOCK_FRAMES, ctx.sampleRate);
    const values = ramp.getChannelData(0);
    for (let i = 0; i < CLOCK_FRAMES; i++) values[i] = i;
    const ticker = new AudioBufferSourceNode(ctx, { buffer: ramp, loop: true });
    connect.call(ticker, merger, 0, CHANNELS);
    const processor = ctx.createScriptProcessor(BUFFER_FRAMES, CHANNELS + 1, 1);
    processor.onaudioprocess = (event) => {
      blockCount++;
      const input = event.inputBuffer;
      const copy = [];
      for (let c = 0; c <= CHANNELS; c++) copy.push(input.getChannelData(c).slice());
      blocks.push(copy);
    };
    connect.call(merger, processor);
    // Pulled by the destination; its output stays silent.
    connect.call(processor, ctx.destination);
    ticker.start();
    tap = splitter;
    taps.set(ctx, tap);
    return tap;
  }

  const PageContext = window.AudioContext;
  window.AudioContext = class extends PageContext {
    constructor(...args) {
      super(...args);
      tapFor(this);
    }
  };

  AudioNode.prototype.connect = function (target, ...rest) {
    const result = connect.call(this, target, ...rest);
    if (target instanceof AudioDestinationNode) connect.call(this, tapFor(target.context));
    return result;
  };

  function base64(startFrame, numFrames) {
    look();
    const start = Math.max(0, Math.min(frames, startFrame));
    const end = Math.max(start, Math.min(frames, start + numFrames));
    const bytes = new Uint8Array(data.buffer, start * CHANNELS * 4, (end - start) * CHANNELS * 4);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  window.reruduzTap = {
    captureFrames: () => { look(); return frames; },
    captureChannels: () => CHANNELS,
    captureChunk: base64,
    blocks: () => blockCount,
    losses: () => { look(); return losses; },
  };
})();
