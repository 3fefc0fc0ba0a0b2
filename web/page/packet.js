// The plug-in's audio packets as the relay forwards them, one per binary message.

import { FRAMES_PER_PACKET, HEADER_BYTES } from './constants.js';

const hostIsLittleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/** One binary WebSocket message: the plug-in's datagram, or null if malformed. */
export function parsePacket(buffer) {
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

/** The first `kept` channels of interleaved frames of `channels` channels. */
export function firstChannels(samples, channels, kept) {
  const frames = samples.length / channels;
  const out = new Float32Array(frames * kept);
  for (let i = 0; i < frames; i++) out.set(samples.subarray(i * channels, i * channels + kept), i * kept);
  return out;
}
