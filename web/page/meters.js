// The level meters under the Listen button.

const METER_FLOOR_DB = -60;
const METER_FALL_DB_PER_SECOND = 24;

/** One bar per channel: peak level in dB, falling back slowly. */
export class Meters {
  constructor(container) {
    this.container = container;
    this.bars = [];
    this.levels = [];
    this.updatedAt = 0;
  }

  setChannels(count) {
    if (count === this.bars.length) return;
    this.container.textContent = '';
    this.bars = [];
    this.levels = [];
    for (let c = 0; c < count; c++) {
      const row = document.createElement('div');
      row.className = 'meter';
      const name = document.createElement('span');
      name.className = 'meter-name';
      name.textContent = count === 2 ? 'LR'[c] : String(c + 1);
      const track = document.createElement('div');
      track.className = 'meter-track';
      const bar = document.createElement('div');
      bar.className = 'meter-bar';
      track.append(bar);
      row.append(name, track);
      this.container.append(row);
      this.bars.push(bar);
      this.levels.push(METER_FLOOR_DB);
    }
  }

  clear() {
    this.levels.fill(METER_FLOOR_DB);
    for (const bar of this.bars) bar.style.clipPath = '';
  }

  update(peaks, now) {
    const fall = METER_FALL_DB_PER_SECOND * Math.min(1, (now - this.updatedAt) / 1000);
    this.updatedAt = now;
    this.bars.forEach((bar, c) => {
      const db = peaks[c] > 0 ? 20 * Math.log10(peaks[c]) : METER_FLOOR_DB;
      this.levels[c] = Math.max(METER_FLOOR_DB, db, this.levels[c] - fall);
      const fraction = Math.min(1, (this.levels[c] - METER_FLOOR_DB) / -METER_FLOOR_DB);
      bar.style.clipPath = `inset(0 ${(100 - 100 * fraction).toFixed(1)}% 0 0)`;
    });
  }
}
