// The encoded stream in an ordinary <audio> element. Web Audio stops when a
// phone locks its screen or puts the page in the background; a media
// element keeps playing there, with the lock screen's controls. The price:
// compressed (Opus, or MP3 where Opus does not play), not bit-exact, and
// about a second or more behind.

// In order of preference; the first the browser says it can play is used.
const FORMATS = [
  { path: 'live.opus', type: 'audio/ogg; codecs=opus', name: 'Opus' },
  { path: 'live.mp3', type: 'audio/mpeg', name: 'MP3' },
];
const RETRY_MS = 1000;

export function chooseLiveFormat(audio) {
  return FORMATS.find(({ type }) => audio.canPlayType(type) !== '') || null;
}

export class LivePlayer {
  constructor(audio, onChange) {
    this.audio = audio;
    this.onChange = onChange;
    this.format = chooseLiveFormat(audio);
    this.playing = false;
    this.firstDataAt = null; // performance.now() when the stream's first bytes came
    this.firstTime = null;  // the element's position when it began to play
    this.retry = 0;
    this.restarts = 0;
    // The relay ends the response when the stream starts over (another rate
    // or channel count): ask again, as after any error.
    for (const event of ['ended', 'error']) audio.addEventListener(event, () => this.restart());
    // The relay sends from the moment its data begins: the first bytes are
    // the live edge of that moment.
    audio.addEventListener('progress', () => {
      if (this.firstDataAt === null) this.firstDataAt = performance.now();
    });
    audio.addEventListener('playing', () => {
      if (this.firstTime === null) this.firstTime = audio.currentTime;
      onChange();
    });
  }

  /** Inside a tap: the element may only start playing there on phones. */
  start() {
    if (!this.format) return false;
    this.playing = true;
    this.load();
    return true;
  }

  stop() {
    this.playing = false;
    clearTimeout(this.retry);
    this.audio.pause();
    this.audio.removeAttribute('src');
    this.audio.load();
  }

  load() {
    clearTimeout(this.retry);
    this.firstTime = null;
    this.firstDataAt = null;
    this.audio.src = `${this.format.path}?at=${Date.now()}`; // never a cached response
    this.audio.play().catch(() => {});
  }

  restart() {
    if (!this.playing) return;
    this.restarts++;
    clearTimeout(this.retry);
    this.retry = setTimeout(() => this.load(), RETRY_MS);
    this.onChange();
  }

  /** Seconds between the relay's sending and the element's playing: the
      time since the first bytes came, less what has been played since. */
  latencySeconds() {
    if (!this.playing || this.firstTime === null || this.firstDataAt === null || this.audio.paused) return null;
    return (performance.now() - this.firstDataAt) / 1000 - (this.audio.currentTime - this.firstTime);
  }

  stats() {
    const error = this.audio.error;
    return {
      liveFormat: this.format ? this.format.name : '',
      livePlaying: this.playing && !this.audio.paused && this.firstTime !== null,
      liveTime: this.audio.currentTime,
      liveLatencyS: this.latencySeconds(),
      liveError: error ? `${error.code} ${error.message || ''}`.trim() : '',
      liveRestarts: this.restarts,
    };
  }
}
