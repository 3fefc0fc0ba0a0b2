#pragma once

#include <algorithm>
#include <cstddef>
#include <array>
#include <cmath>

namespace reruduz::listen
{

/** Picks the jitter buffer's target fill, and says why it last changed.

    Auto latency, as the command-line listener and the web page both do it
    (web/page/player-worklet.js holds the same rules):

    - The target is the fill, in frames, that the player keeps on average. The
      link's jitter shows as dips: how far the fill falls below its average
      before the next packets arrive. A dip of D needs a target of
      D + one render quantum (what the next callback takes) + a margin of
      max (2 ms, D / 8).
    - Raised after an underrun: playback stops when the buffer runs dry and
      starts again once the fill is back at the target. The gap is how long
      nothing arrived, from the last arrival before the underrun to the first
      after it; the target becomes what a dip of twice that gap needs, or of
      the gap and half a second when that is less. (On a
      busy link the next gap is often longer than the last: the room to spare
      saves the underruns that raising by each new record would cost, and a
      quiet period takes it back.)
    - Raised for headroom: whenever a dip needs more than the target, the
      target grows to what it needs, at once, while still playing.
    - Lowered after a quiet period: once its last change is 30 s old, the
      target is looked at every second, and goes down to what the deepest dip
      of the last 30 s needs: all the way when that dip was under a quarter of
      the target (the link has turned clean), halfway while the link still
      dips deeper (a busy link whose largest spikes merely skipped the last
      30 s); only when that is lower by more than a tenth, and never below
      the floor of 4 ms. Auto starts at 60 ms, which rides
      out the bursts of a starting browser or device; 30 s on, a clean link
      has it down to what it needs.
    - Fixed mode: the target is the user's and never moves.

    The buffer reaches a new target by dropping or repeating frames, never by
    resampling: see JitterBuffer::pull.

    Time is counted in the frames the consumer plays, so the tuner runs on the
    audio callback (no clock, no allocation, no lock) and tests can drive it
    exactly.
*/
class LatencyTuner
{
public:
    enum class Reason
    {
        start,        // the starting target (auto) or the user's (fixed)
        afterGap,     // raised after an underrun; value: the gap
        forHeadroom,  // raised while playing; value: the dip
        lowered       // lowered after a quiet period; value: the deepest dip
    };

    static constexpr double marginMs = 2.0;
    static constexpr double quietSeconds = 30.0;
    static constexpr double maxTargetSeconds = 2.0;
    static constexpr size_t windowSeconds = 30;

    /** targetFrames <= 0 asks for auto latency. */
    LatencyTuner (double sampleRate, int targetFrames)
        : rate (sampleRate),
          automatic (targetFrames <= 0),
          floorFrames ((int) std::lround (0.004 * sampleRate)),
          maxFrames ((int) std::lround (maxTargetSeconds * sampleRate)),
          target (automatic ? (int) std::lround (0.06 * sampleRate) : targetFrames)
    {
        dips.fill (0);
    }

    bool isAutomatic() const noexcept { return automatic; }
    int getTarget() const noexcept { return target; }
    Reason getReason() const noexcept { return reason; }
    /** The gap or dip that the reason names, in ms. */
    double getReasonMs() const noexcept { return reasonFrames * 1000.0 / rate; }

    /** The target that a dip of dipFrames needs with callbacks of quantum frames. */
    int neededFor (double dipFrames, int quantum) const noexcept
    {
        const auto margin = std::max (marginMs * 0.001 * rate, dipFrames / 8.0);
        return std::clamp ((int) std::ceil (dipFrames + quantum + margin), floorFrames, maxFrames);
    }

    /** Once per callback while playing, before it renders: the fill and the
        fill's running average, and the callback's size. Returns true when the
        target changed. */
    bool observePlaying (int fillFrames, double averageFill, int quantum) noexcept
    {
        const auto dip = std::max (0.0, averageFill - fillFrames);
        dips[slot] = std::max (dips[slot], dip);
        bool changed = false;

        if (automatic)
        {
            const auto needed = neededFor (dip, quantum);
            // A frame or two more is not worth a reason of its own.
            if (needed > target + quantum / 2)
                changed = setTarget (needed, Reason::forHeadroom, dip);
        }

        // Looked at once a second, once the last change is 30 s old.
        if (advance (quantum) && automatic && framesSinceChange >= quietSeconds * rate)
            changed = lowerToWindow (quantum) || changed;
        return changed;
    }

    /** Once per callback while the buffer fills up again after an underrun,
        with the frames since data last arrived, and the callback's size. */
    void observePriming (int quantum) noexcept { (void) advance (quantum); }

    /** Data arrived again after an underrun that followed gapFrames without
        any. Returns true when the target changed. */
    bool underrunEnded (double gapFrames, int quantum) noexcept
    {
        dips[slot] = std::max (dips[slot], gapFrames);
        if (! automatic)
            return false;
        const auto needed = neededFor (std::min (2.0 * gapFrames, gapFrames + 0.5 * rate), quantum);
        return needed > target && setTarget (needed, Reason::afterGap, gapFrames);
    }

private:
    bool setTarget (int newTarget, Reason why, double whyFrames) noexcept
    {
        if (newTarget == target)
            return false;
        target = newTarget;
        reason = why;
        reasonFrames = whyFrames;
        framesSinceChange = 0;
        return true;
    }

    bool lowerToWindow (int quantum) noexcept
    {
        const auto deepest = *std::max_element (dips.begin(), dips.end());
        const auto needed = neededFor (deepest, quantum);
        const auto lowered = deepest > target / 4 ? (target + needed) / 2 : needed;
        return lowered < target - target / 10 && setTarget (lowered, Reason::lowered, deepest);
    }

    /** Moves the clock on; each whole second opens the window's next slot,
        and returns true. */
    bool advance (int frames) noexcept
    {
        framesSinceChange += frames;
        framesInSlot += frames;
        if (framesInSlot < rate)
            return false;
        framesInSlot -= rate;
        slot = (slot + 1) % windowSeconds;
        dips[slot] = 0;
        return true;
    }

    const double rate;
    const bool automatic;
    const int floorFrames, maxFrames;
    int target;
    Reason reason = Reason::start;
    double reasonFrames = 0;

    double framesSinceChange = 0;
    std::array<double, windowSeconds> dips {}; // the deepest dip of each second
    size_t slot = 0;
    double framesInSlot = 0;
};

} // namespace reruduz::listen
