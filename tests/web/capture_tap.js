// A recorder of what a page plays, for pages whose own capture hook cannot
// run: that hook is an AudioWorklet, which exists only in secure contexts.
// Every node the page connects to a context's destination is also connected
// to a ScriptProcessorNode (there in any context) that keeps its input,
// interleaved, from the first sounding frame on. Installed by the test
// before Listen is tapped, as window.reruduzTap, with the capture hook's
// calls (captureFrames, captureChannels, captureChunk).
(() => {
  if (window.reruduzTap) return;
  // The longest buffer: the page's thread may be this late (341 ms at 48 kHz)
  // before the browser overwrites input it has not yet handed over.
  const BUFFER_FRAMES = 16384;
  const CHANNELS = 2;
  const connect = AudioNode.prototype.connect;
  const taps = new Map();
  let data = new Float32Array(CHANNELS * 48000 * 30);
  let frames = 0;
  let missed = 0;       // blocks that never reached the page (their time skipped)
  let blocks = 0;
  const steps = [];     // playbackTime steps that are not one block, in frames

  function keep(input, from) {
    const count = input.length - from;
    if ((frames + count) * CHANNELS > data.length) {
      const grown = new Float32Array(2 * data.length);
      grown.set(data);
      data = grown;
    }
    const channels = [0, 1].map((c) => input.getChannelData(Math.min(c, input.numberOfChannels - 1)));
    let at = frames * CHANNELS;
    for (let i = from; i < input.length; i++) {
      for (let c = 0; c < CHANNELS; c++) data[at++] = channels[c][i];
    }
    frames += count;
  }

  function tapFor(ctx) {
    let tap = taps.get(ctx);
    if (tap) return tap.node;
    tap = { node: ctx.createScriptProcessor(BUFFER_FRAMES, CHANNELS, CHANNELS), lastTime: null };
    tap.node.channelInterpretation = 'discrete';
    tap.node.onaudioprocess = (event) => {
      blocks++;
      // Browsers tell playbackTime only to a few render quanta: a block
      // missed shows as a step of about two blocks.
      if (tap.lastTime !== null) {
        const step = (event.playbackTime - tap.lastTime) * ctx.sampleRate;
        if (Math.abs(step - BUFFER_FRAMES) > 128) steps.push(Math.round(step));
        if (step > 1.5 * BUFFER_FRAMES) missed++;
      }
      tap.lastTime = event.playbackTime;
      const input = event.inputBuffer;
      let from = 0;
      if (!frames) {
        // Nothing kept yet: start at the first frame with a sample that is not zero.
        from = input.length;
        for (let c = 0; c < input.numberOfChannels; c++) {
          const channel = input.getChannelData(c);
          const first = channel.findIndex((sample) => sample !== 0);
          if (first >= 0) from = Math.min(from, first);
        }
      }
      if (from < input.length) keep(input, from);
    };
    // Pulled by the destination; its output stays silent.
    connect.call(tap.node, ctx.destination);
    taps.set(ctx, tap);
    return tap.node;
  }

  AudioNode.prototype.connect = function (target, ...rest) {
    const result = connect.call(this, target, ...rest);
    if (target instanceof AudioDestinationNode) connect.call(this, tapFor(target.context));
    return result;
  };

  function base64(startFrame, numFrames) {
    const start = Math.max(0, Math.min(frames, startFrame));
    const end = Math.max(start, Math.min(frames, start + numFrames));
    const bytes = new Uint8Array(data.buffer, start * CHANNELS * 4, (end - start) * CHANNELS * 4);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  window.reruduzTap = {
    captureFrames: () => frames,
    captureChannels: () => CHANNELS,
    captureChunk: base64,
    missedBlocks: () => missed,
    blocks: () => blocks,
    oddSteps: () => steps,
  };
})();
