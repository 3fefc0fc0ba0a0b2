#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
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
*/
class JitterBuffer
{
public:
    JitterBuffer (int numChannels, double sampleRate, double targetLatencyMs)
        : channels (juce::jmax (1, numChannels)),
          rate (sampleRate),
          targetFrames (juce::jmax (1, juce::roundToInt (sampleRate * targetLatencyMs / 1000.0))),
          driftMargin (juce::jmax (64, targetFrames / 4)),
          capacityFrames (juce::jmax (4 * targetFrames, juce::roundToInt (sampleRate))),
          fifo (capacityFrames + 1), // the fifo keeps one slot free to tell full from empty
          storage ((size_t) (capacityFrames + 1) * (size_t) channels, 0.0f),
          lastFrame ((size_t) channels, 0.0f)
    {
        jassert (numChannels > 0 && sampleRate > 0.0 && targetLatencyMs > 0.0);
    }

    /** Producer only. Stores as many whole frames as fit; the rest of the call is
        dropped and counted as one overrun. */
    void push (const float* interleaved, int numFrames)
    {
        if (numFrames <= 0)
            return;

        const auto numToStore = juce::jmin (numFrames, fifo.getFreeSpace());
        auto* source = interleaved;

        fifo.write (numToStore).forEach ([&] (int slot) {
            std::copy (source, source + channels, frameAt (slot));
            source += channels;
        });

        if (numToStore < numFrames)
        {
            overruns.fetch_add (1, std::memory_order_relaxed);
            overrunFrames.fetch_add (numFrames - numToStore, std::memory_order_relaxed);
        }
    }

    /** Consumer only; real-time safe. Fills numFrames samples of every output
        channel. A mono stream goes to all outputs; otherwise stream channel i
        goes to output i, and outputs beyond the stream's channels get silence. */
    void pull (float* const* outChannels, int numOutChannels, int numFrames)
    {
        if (numFrames <= 0)
            return;

        auto ready = fifo.getNumReady();

        if (priming)
        {
            if (ready < targetFrames)
            {
                writeSilence (outChannels, numOutChannels, 0, numFrames);
                return;
            }

            priming = false;
            smoothedFill = (double) ready;
        }

        // An exponential average with a time constant of about one second, so
        // that packet jitter does not look like drift.
        const auto smoothing = juce::jmin (1.0, numFrames / rate);
        smoothedFill += smoothing * ((double) ready - smoothedFill);

        // The sender's clock and the device's clock differ slightly. To keep the
        // fill near the target we drop or repeat single frames, at most one per
        // callback: inaudible, and no resampler needed. This corrects a drift of
        // up to 1 / (callback size), e.g. 0.2% at 512 frames.
        auto written = 0;

        if (smoothedFill > targetFrames + driftMargin && ready > numFrames)
        {
            fifo.finishedRead (1);
            --ready;
            droppedFrames.fetch_add (1, std::memory_order_relaxed);
        }
        else if (smoothedFill < targetFrames - driftMargin)
        {
            writeFrame (lastFrame.data(), outChannels, numOutChannels, written++);
            repeatedFrames.fetch_add (1, std::memory_order_relaxed);
        }

        fifo.read (juce::jmin (ready, numFrames - written)).forEach ([&] (int slot) {
            writeFrame (frameAt (slot), outChannels, numOutChannels, written++);
            std::copy (frameAt (slot), frameAt (slot) + channels, lastFrame.begin());
        });

        if (written < numFrames)
        {
            writeSilence (outChannels, numOutChannels, written, numFrames);
            std::fill (lastFrame.begin(), lastFrame.end(), 0.0f);
            underruns.fetch_add (1, std::memory_order_relaxed);
            priming = true;
        }
    }

    juce::int64 getUnderruns() const noexcept { return underruns.load (std::memory_order_relaxed); }
    juce::int64 getOverruns() const noexcept { return overruns.load (std::memory_order_relaxed); }
    /** Frames that push() could not store. */
    juce::int64 getOverrunFrames() const noexcept { return overrunFrames.load (std::memory_order_relaxed); }
    /** Frames skipped to make up for a sender that runs fast. */
    juce::int64 getDroppedFrames() const noexcept { return droppedFrames.load (std::memory_order_relaxed); }
    /** Frames played twice to make up for a sender that runs slow. */
    juce::int64 getRepeatedFrames() const noexcept { return repeatedFrames.load (std::memory_order_relaxed); }

    int getFillFrames() const noexcept { return fifo.getNumReady(); }
    double getFillMs() const noexcept { return getFillFrames() * 1000.0 / rate; }

    int getNumChannels() const noexcept { return channels; }
    int getTargetFrames() const noexcept { return targetFrames; }
    int getCapacityFrames() const noexcept { return capacityFrames; }

private:
    float* frameAt (int slot) noexcept { return storage.data() + (size_t) slot * (size_t) channels; }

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
    const int targetFrames;
    const int driftMargin;
    const int capacityFrames;

    juce::AbstractFifo fifo;
    std::vector<float> storage;

    // Consumer state.
    std::vector<float> lastFrame;
    bool priming = true;
    double smoothedFill = 0.0;

    std::atomic<juce::int64> underruns { 0 }, overruns { 0 }, overrunFrames { 0 },
        droppedFrames { 0 }, repeatedFrames { 0 };

    JUCE_DECLARE_NON_COPYABLE (JitterBuffer)
};

} // namespace reruduz::listen
