// Plays on the audio thread through the "reruduz-player" processor, which
// holds the jitter buffer (player-worklet.js).

export class WorkletPlayer {
  constructor(ctx, output, channels, targetFrames) {
    this.channels = channels;
    this.node = new AudioWorkletNode(ctx, 'reruduz-player', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [channels],
      processorOptions: { channels, targetFrames },
    });
    this.node.connect(output);
    this.latest = {
      fillFrames: 0, averageFrames: 0, underruns: 0, dropped: 0, repeated: 0, skipped: 0, adjustments: 0,
      targetFrames, reason: 'start', reasonMs: 0, automatic: !(targetFrames > 0),
    };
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
