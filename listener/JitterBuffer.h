#pragma once

#include "LatencyTuner.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace reruduz::listen
{

/** Holds received audio between the network thread, which pushes interleaved
    frames as packets arrive, and the audio device callback, which pulls them at
    the device's pace.

    One producer thread calls push(), one consumer thread calls pull(); the
    getters may be called from any thread. All storage is allocated by the
    constructor: pull() never locks, allocates or calls into the system.

    Playback starts only once the fill has reached the target latency
    ("priming"), and starts over the same way whenever the buffer runs dry.
    The target is fixed, or tuned by a LatencyTuner (auto latency: see there).

    The fill follows the target without resampling: while the averaged fill
    is off the target by more than a band (2 ms, or an eighth of the target),
    each callback drops or repeats a short run of frames, its size growing
    with the distance (time constant 2 s): a single frame now and then for
    the drift between the sender's clock and the device's, up to 16 frames a
    callback (and half the callback) for a new target. Each run goes where the frames on either side of
    the cut match best, so the cut does not click. Every run is counted.
*/
class JitterBuffer
{
public:
    static constexpr int maxRunFrames = 16;
    static constexpr double correctionSeconds = 2.0;
    static constexpr double averageSeconds = 1.0;

    /** A fixed target of targetLatencyMs. */
    JitterBuffer (int numChannels, double sampleRate, double targetLatencyMs)
        : JitterBuffer (numChannels, sampleRate,
                        juce::jmax (1, juce::roundToInt (sampleRate * targetLatencyMs / 1000.0)),
                        juce::jmax (4 * juce::roundToInt (sampleRate * targetLatencyMs / 1000.0), juce::roundToInt (sampleRate)))
    {
        jassert (targetLatencyMs > 0.0);
    }

    /** Auto latency. */
    static std::unique_ptr<JitterBuffer> withAutoLatency (int numChannels, double sampleRate)
    {
        // Room for the largest target and a burst as long again.
        const auto capacity = juce::roundToInt (2 * LatencyTuner::maxTargetSeconds * sampleRate + sampleRate);
        return std::unique_ptr<JitterBuffer> (new JitterBuffer (numChannels, sampleRate, 0, capacity));
    }

    /** Producer only. Stores as many whole frames as fit; the rest of the call is
        dropped and counted as one overrun. */
    void push (const float* interleaved, int numFrames)
    {
        store (interleaved, numFrames);
    }

    /** Producer only. Silence in the place of numFrames frames that were lost on
        the way, so that what follows keeps its time and the fill does not sink
        by what the link loses. At most the target's worth: by the time a longer
        loss shows, the buffer has run dry and the underrun has played the rest
        of it. Counted in getLossSilenceFrames(). */
    void pushSilence (juce::int64 numFrames)
    {
        const auto numToStore = (int) juce::jlimit ((juce::int64) 0, (juce::int64) getTargetFrames(), numFrames);
        store (nullptr, numToStore);
        lossSilenceFrames.fetch_add (numToStore, std::memory_order_relaxed);
    }

    /** Consumer only; real-time safe. Fills numFrames samples of every output
        channel. A mono stream goes to all outputs; otherwise stream channel i
        goes to output i, and outputs beyond the stream's channels get silence. */
    void pull (float* const* outChannels, int numOutChannels, int numFrames)
    {
        if (numFrames <= 0)
            return;

        const auto ready = fifo.getNumReady();
        noteArrivals (numFrames);

        if (priming)
        {
            tuner.observePriming (numFrames);
            if (ready < tuner.getTarget())
            {
                writeSilence (outChannels, numOutChannels, 0, numFrames);
                publishTarget();
                return;
            }

            priming = false;
            averageFill = (double) ready;
            correctionCredit = 0.0;
        }

        averageFill += juce::jmin (1.0, numFrames / (averageSeconds * rate)) * ((double) ready - averageFill);
        tuner.observePlaying (ready, averageFill, numFrames);
        publishTarget();

        const auto run = plannedRun (ready, numFrames);
        const auto cut = run == 0 ? numFrames : bestCut (run, ready, numFrames);

        // Output frame w plays stored frame w, shifted by the run after the cut.
        int start1, size1, start2, size2;
        fifo.prepareToRead (ready, start1, size1, start2, size2);
        const auto storedAt = [&] (int offset) { return offset < size1 ? start1 + offset : start2 + offset - size1; };

        auto written = 0;
        for (; written < numFrames; ++written)
        {
            const auto source = written <= cut ? written : written + run;
            if (source >= ready)
                break;
            writeFrame (frameAt (storedAt (source)), outChannels, numOutChannels, written);
        }

        if (written < numFrames)
        {
            fifo.finishedRead (ready);
            writeSilence (outChannels, numOutChannels, written, numFrames);
            underruns.fetch_add (1, std::memory_order_relaxed);
            priming = true;
            awaitingArrival = true;
            return;
        }

        const auto lastSource = numFrames - 1 <= cut ? numFrames - 1 : numFrames - 1 + run;
        fifo.finishedRead (lastSource + 1);

        if (run != 0 && cut < numFrames - 1)
        {
            // The run is played again (or skipped): the average moves with it.
            correctionCredit -= run;
            averageFill -= run;
            adjustments.fetch_add (1, std::memory_order_relaxed);
            (run > 0 ? droppedFrames : repeatedFrames).fetch_add (std::abs (run), std::memory_order_relaxed);
        }
    }

    juce::int64 getUnderruns() const noexcept { return underruns.load (std::memory_order_relaxed); }
    juce::int64 getOverruns() const noexcept { return overruns.load (std::memory_order_relaxed); }
    /** Frames that push() could not store. */
    juce::int64 getOverrunFrames() const noexcept { return overrunFrames.load (std::memory_order_relaxed); }
    /** Frames skipped to bring the fill down to the target. */
    juce::int64 getDroppedFrames() const noexcept { return droppedFrames.load (std::memory_order_relaxed); }
    /** Frames played twice to bring the fill up to the target. */
    juce::int64 getRepeatedFrames() const noexcept { return repeatedFrames.load (std::memory_order_relaxed); }
    /** Runs of frames dropped or repeated. */
    juce::int64 getAdjustments() const noexcept { return adjustments.load (std::memory_order_relaxed); }
    /** Frames of silence stored in the place of lost packets (pushSilence). */
    juce::int64 getLossSilenceFrames() const noexcept { return lossSilenceFrames.load (std::memory_order_relaxed); }

    int getFillFrames() const noexcept { return fifo.getNumReady(); }
    double getFillMs() const noexcept { return getFillFrames() * 1000.0 / rate; }

    int getNumChannels() const noexcept { return channels; }
    int getTargetFrames() const noexcept { return targetFrames.load (std::memory_order_relaxed); }
    double getTargetMs() const noexcept { return getTargetFrames() * 1000.0 / rate; }
    int getCapacityFrames() const noexcept { return capacityFrames; }
    bool isAutomatic() const noexcept { return tuner.isAutomatic(); }

    /** Why the target last changed, and the gap or dip that made it. */
    LatencyTuner::Reason getReason() const noexcept { return (LatencyTuner::Reason) reason.load (std::memory_order_relaxed); }
    double getReasonMs() const noexcept { return reasonMs.load (std::memory_order_relaxed); }

private:
    /** targetFrames <= 0: auto latency. */
    JitterBuffer (int numChannels, double sampleRate, int fixedTargetFrames, int capacity)
        : channels (juce::jmax (1, numChannels)),
          rate (sampleRate),
          capacityFrames (capacity),
          tuner (sampleRate, fixedTargetFrames),
          fifo (capacityFrames + 1), // the fifo keeps one slot free to tell full from empty
          storage ((size_t) (capacityFrames + 1) * (size_t) channels, 0.0f)
    {
        jassert (numChannels > 0 && sampleRate > 0.0);
        publishTarget();
    }

    float* frameAt (int slot) noexcept { return storage.data() + (size_t) slot * (size_t) channels; }

    /** Stores as many whole frames as fit (silence when interleaved is null). */
    void store (const float* interleaved, int numFrames)
    {
        if (numFrames <= 0)
            return;

        const auto numToStore = juce::jmin (numFrames, fifo.getFreeSpace());
        auto* source = interleaved;

        fifo.write (numToStore).forEach ([&] (int slot) {
            auto* frame = frameAt (slot);
            if (source == nullptr)
                std::fill (frame, frame + channels, 0.0f);
            else
            {
                std::copy (source, source + channels, frame);
                source += channels;
            }
        });
        pushes.fetch_add (1, std::memory_order_release);

        if (numToStore < numFrames)
        {
            overruns.fetch_add (1, std::memory_order_relaxed);
            overrunFrames.fetch_add (numFrames - numToStore, std::memory_order_relaxed);
        }
    }

    /** Notes whether anything arrived since the last callback, and tells the
        tuner how long nothing did once data comes after an underrun. */
    void noteArrivals (int numFrames) noexcept
    {
        const auto count = pushes.load (std::memory_order_acquire);
        if (count == pushesSeen)
        {
            framesWithoutArrival += numFrames;
            return;
        }
        pushesSeen = count;
        if (awaitingArrival)
            tuner.underrunEnded (framesWithoutArrival, numFrames);
        awaitingArrival = false;
        framesWithoutArrival = 0;
    }

    /** The run this callback drops (> 0) or repeats (< 0), or 0. */
    int plannedRun (int ready, int numFrames) noexcept
    {
        const auto target = tuner.getTarget();
        const auto distance = averageFill - target;
        const auto band = juce::jmax (0.002 * rate, target / 8.0);

        if (std::abs (distance) <= band)
        {
            correctionCredit = 0.0;
            return 0;
        }

        correctionCredit += distance * numFrames / (correctionSeconds * rate);
        const auto size = juce::jmin (maxRunFrames, numFrames / 2, (int) std::floor (std::abs (correctionCredit)));
        if (size < 1)
            return 0;

        // The frames on both sides of the cut must be here.
        if (correctionCredit > 0)
            return ready >= numFrames + size + 2 ? size : 0;
        return ready >= numFrames - size + 2 ? -size : 0;
    }

    /** Where to cut: after output frame i, the next frame played is stored
        frame i + 1 + run instead of i + 1. Picks the i whose two frames after
        the cut best match the two that would have come, so that the
        waveform goes on smoothly. */
    int bestCut (int run, int ready, int numFrames) noexcept
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead (ready, start1, size1, start2, size2);
        const auto stored = [&] (int offset) { return frameAt (offset < size1 ? start1 + offset : start2 + offset - size1); };

        // Repeating needs i + 1 + run >= 0; both need the run to fit before
        // the callback ends.
        const auto first = run < 0 ? -run - 1 : 0;
        const auto last = numFrames - 2 - (run < 0 ? -run : 0);
        auto best = numFrames;
        auto bestCost = std::numeric_limits<float>::max();

        for (int i = first; i <= last; ++i)
        {
            auto cost = 0.0f;
            for (int k = 1; k <= 2; ++k)
            {
                const auto* wouldCome = stored (i + k);
                const auto* comes = stored (i + k + run);
                for (int c = 0; c < channels; ++c)
                    cost += std::abs (wouldCome[c] - comes[c]);
            }
            if (cost < bestCost)
            {
                bestCost = cost;
                best = i;
            }
        }
        return best;
    }

    void publishTarget() noexcept
    {
        targetFrames.store (tuner.getTarget(), std::memory_order_relaxed);
        reason.store ((int) tuner.getReason(), std::memory_order_relaxed);
        reasonMs.store (tuner.getReasonMs(), std::memory_order_relaxed);
    }

    void writeFrame (const float* frame, float* const* outChannels, int numOutChannels, int index) const noexcept
    {
        for (int out = 0; out < numOutChannels; ++out)
        {
            if (outChannels[out] == nullptr)
                continue;

            if (out < channels)
                outChannels[out][index] = frame[out];
            else
                outChannels[out][index] = channels == 1 ? frame[0] : 0.0f;
        }
    }

    static void writeSilence (float* const* outChannels, int numOutChannels, int from, int to) noexcept
    {
        for (int out = 0; out < numOutChannels; ++out)
            if (outChannels[out] != nullptr)
                std::fill (outChannels[out] + from, outChannels[out] + to, 0.0f);
    }

    const int channels;
    const double rate;
    const int capacityFrames;

    // Consumer state.
    LatencyTuner tuner;
    bool priming = true;
    double averageFill = 0.0;
    double correctionCredit = 0.0;
    juce::uint64 pushesSeen = 0;
    double framesWithoutArrival = 0.0;
    bool awaitingArrival = false;

    juce::AbstractFifo fifo;
    std::vector<float> storage;
    std::atomic<juce::uint64> pushes { 0 };

    std::atomic<int> targetFrames { 0 }, reason { 0 };
    std::atomic<double> reasonMs { 0.0 };
    std::atomic<juce::int64> underruns { 0 }, overruns { 0 }, overrunFrames { 0 },
        droppedFrames { 0 }, repeatedFrames { 0 }, adjustments { 0 }, lossSilenceFrames { 0 };

    JUCE_DECLARE_NON_COPYABLE (JitterBuffer)
};

} // namespace reruduz::listen
