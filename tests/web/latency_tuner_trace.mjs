// Drives the page's latency tuner (web/page/latency-tuner.js) through a
// seeded sequence of callbacks, dips, underruns and quiet spells, and prints
// every change of target. tests/listener/AutoLatencyTest.cpp drives the
// listener's tuner through the same sequence and expects the same lines: the
// page and the command-line listener follow one set of rules.
//
// usage: node latency_tuner_trace.mjs SEED STEPS RATE TARGET_FRAMES

import { LatencyTuner } from '../../web/page/latency-tuner.js';

const [seed, steps, rate, targetFrames] = process.argv.slice(2).map(Number);
const quantum = 128;
let state = seed >>> 0;
// The same generator as the C++ side: a 32-bit LCG, read as [0, 1).
const next = () => {
  state = (Math.imul(state, 1103515245) + 12345) >>> 0;
  return state / 4294967296;
};

const tuner = new LatencyTuner(rate, targetFrames);
let average = tuner.target;
const lines = [];
for (let step = 0; step < steps; step++) {
  const roll = next();
  let changed = false;
  if (roll < 0.0005) {
    // An underrun: some callbacks priming, then a gap of up to 400 ms ends.
    for (let i = 0; i < 20; i++) tuner.observePriming(quantum);
    changed = tuner.underrunEnded(Math.floor(next() * 0.4 * rate), quantum);
    average = tuner.target;
  } else {
    // Mostly small dips; now and then a spike of up to 800 ms.
    const dip = roll < 0.002 ? Math.floor(next() * 0.8 * rate) : Math.floor(next() * 200);
    changed = tuner.observePlaying(Math.floor(average) - dip, Math.floor(average), quantum);
    average = tuner.target;
  }
  if (changed) lines.push(`${step} ${tuner.target} ${tuner.reason} ${Math.round(tuner.reasonFrames)}`);
}
console.log(lines.join('\n'));
