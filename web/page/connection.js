// The WebSocket to the relay, reconnecting by itself.

const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 2000;
const RETRY_FULL_MS = 10000;
const CONNECT_TIMEOUT_MS = 5000;
// The relay sends something every few seconds (a heartbeat when there is no
// other news): this long without a word, it or the way to it is gone (its
// computer went to sleep, the phone changed networks).
const SILENCE_MS = 15000;
const SILENCE_CHECK_MS = 1000;

export class Connection {
  constructor(handlers) {
    this.handlers = handlers;
    this.url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
    this.socket = null;
    this.connects = 0;
    this.attempts = 0;
    this.silences = 0;
    this.full = false;
    this.retryMs = RETRY_FIRST_MS;
    this.heardAt = 0;
    setInterval(() => this.checkHeard(), SILENCE_CHECK_MS);
    this.open();
  }

  get isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  open() {
    this.attempts++;
    const socket = new WebSocket(this.url);
    socket.binaryType = 'arraybuffer';
    // A relay that went away without a word may leave the attempt hanging.
    const giveUp = setTimeout(() => this.drop(socket), CONNECT_TIMEOUT_MS);
    socket.onopen = () => {
      clearTimeout(giveUp);
      this.connects++;
      this.retryMs = RETRY_FIRST_MS;
      this.full = false;
      this.heardAt = performance.now();
      this.handlers.onOpen();
    };
    socket.onmessage = (event) => {
      this.heardAt = performance.now();
      if (typeof event.data !== 'string') return this.handlers.onPacket(event.data);
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      if (!message || typeof message !== 'object') return;
      if (message.type === 'full') this.full = true;
      this.handlers.onMessage(message);
    };
    socket.onclose = () => {
      clearTimeout(giveUp);
      this.drop(socket);
    };
    this.socket = socket;
  }

  // Forgets the socket at once and tries again: a closing handshake with a
  // relay that does not answer could keep it for a minute.
  drop(socket) {
    if (socket !== this.socket) return;
    socket.onopen = socket.onmessage = socket.onclose = null;
    socket.close();
    this.socket = null;
    const delay = this.full ? RETRY_FULL_MS : this.retryMs;
    this.retryMs = Math.min(RETRY_MAX_MS, this.retryMs * 1.5);
    setTimeout(() => this.open(), delay);
    this.handlers.onClose();
  }

  checkHeard() {
    if (!this.isOpen || performance.now() - this.heardAt < SILENCE_MS) return;
    this.silences++;
    this.drop(this.socket);
  }

  send(message) {
    if (this.isOpen) this.socket.send(JSON.stringify(message));
  }
}
