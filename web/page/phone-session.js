// What a phone needs to treat the page as a music player. Built from the
// platforms' documentation; the iOS parts cannot run on this project's test
// machines (see the README).

/** iOS 17+ (Safari): without this the ring/silent switch mutes Web Audio.
    Set inside the tap that starts the sound. */
export function askForPlaybackSession() {
  try {
    if (navigator.audioSession && navigator.audioSession.type !== 'playback') navigator.audioSession.type = 'playback';
  } catch { /* an older engine: the switch may mute the page */ }
}

/** The lock screen's and the notification's player: title, artist and
    artwork, and the play and pause buttons. */
export class MediaSessionControls {
  constructor({ onPlay, onPause }) {
    this.supported = 'mediaSession' in navigator && typeof MediaMetadata === 'function';
    this.shown = '';
    if (!this.supported) return;
    for (const [action, handler] of [['play', onPlay], ['pause', onPause], ['stop', onPause]]) {
      try {
        navigator.mediaSession.setActionHandler(action, () => handler());
      } catch { /* an action this browser does not know */ }
    }
  }

  /** title = the region, artist = the plug-in's computer, artwork = the logo. */
  show(region, computer, playing) {
    if (!this.supported) return;
    const key = JSON.stringify([region, computer]);
    if (key !== this.shown) {
      this.shown = key;
      navigator.mediaSession.metadata = new MediaMetadata({
        title: region || 'Zuradero Dozo',
        artist: computer || '',
        album: 'Zuradero Dozo',
        artwork: [{ src: new URL('logo.png', location.href).href, sizes: '1024x1024', type: 'image/png' }],
      });
    }
    navigator.mediaSession.playbackState = playing ? 'playing' : 'paused';
  }
}
