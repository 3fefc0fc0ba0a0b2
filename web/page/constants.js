// Numbers the page's modules share. player-worklet.js keeps its own copies of
// the few it needs (it runs in the worklet's scope, which gets only
// latency-tuner.js besides), and the jitter buffer's rules are in
// latency-tuner.js.

export const FRAMES_PER_PACKET = 128;
export const HEADER_BYTES = 12;
export const DEFAULT_RATE = 48000;
export const COMMON_RATES = [8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000];

// Web Audio guarantees nodes and buffers of up to 32 channels: a stream with
// more plays its first 32.
export const MAX_PLAYED_CHANNELS = 32;

export const SKIP_MARGIN_SECONDS = 0.3;  // fill this far over its recent average: the page was stalled
