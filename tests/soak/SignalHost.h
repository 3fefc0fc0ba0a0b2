#pragma once

// The host side of the soak: the real processor rendering the soak signal in
// real time on a thread of its own, checking every block comes back untouched
// and timing each processBlock call. Keeps no recording: memory stays flat.

#include "PluginProcessor.h"
#include "SoakSignal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace soak
{

class SignalHost
{
public:
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 256;

    /** Times the calls in the first and the last tenth of runSeconds. */
    explicit SignalHost (double runSeconds) : runLength (runSeconds)
    {
        const auto blocksPerTenth = (size_t) (runSeconds * 0.1 * sampleRate / blockSize) + 64;
        firstCosts.reserve (blocksPerTenth);
        lastCosts.reserve (blocksPerTenth);
        processor.prepareToPlay (sampleRate, blockSize);
        thread = std::thread ([this] { render(); });
    }

    ~SignalHost()
    {
        stop();
        processor.releaseResources();
    }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    /** Marks the start of the timed run (the clock of the first and last tenth). */
    void startTiming() { timingStart.store (std::chrono::steady_clock::now().time_since_epoch().count()); }

    uint64_t blocksRendered() const { return blocks.load(); }
    uint64_t blocksAltered() const { return altered.load(); }

    /** Valid once stopped: microseconds per call. */
    std::vector<double> firstCosts, lastCosts;

    ReruduzProcessor processor;

private:
    void render()
    {
        juce::AudioBuffer<float> block (2, blockSize), played (2, blockSize);
        juce::MidiBuffer midi;
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
            std::chrono::duration<double> ((double) blockSize / sampleRate));
        const auto catchUp = std::chrono::milliseconds (20);
        auto due = std::chrono::steady_clock::now();
        uint64_t frame = 0;

        while (running)
        {
            // Like a device with a buffer: a late wake-up within it is caught
            // up; after a longer stall (an xrun) it goes on from now.
            std::this_thread::sleep_until (due);
            due = std::max (due, std::chrono::steady_clock::now() - catchUp) + period;

            for (int i = 0; i < blockSize; ++i, ++frame)
            {
                played.setSample (0, i, firstChannel (wrapIndex (frame)));
                played.setSample (1, i, secondChannel (wrapIndex (frame)));
            }
            block.makeCopyOf (played, true);

            const auto before = std::chrono::steady_clock::now();
            processor.processBlock (block, midi);
            const auto after = std::chrono::steady_clock::now();

            for (int ch = 0; ch < 2; ++ch)
                if (std::memcmp (block.getReadPointer (ch), played.getReadPointer (ch), blockSize * sizeof (float)) != 0)
                    ++altered;
            ++blocks;
            recordCost (before, after);
        }
    }

    void recordCost (std::chrono::steady_clock::time_point before, std::chrono::steady_clock::time_point after)
    {
        const auto start = timingStart.load();
        if (start == 0)
            return;
        const double elapsed = std::chrono::duration<double> (before.time_since_epoch() - std::chrono::steady_clock::duration (start)).count();
        auto& costs = elapsed < runLength * 0.1 ? firstCosts : elapsed >= runLength * 0.9 ? lastCosts
                                                                                          : unused;
        if (&costs != &unused && costs.size() < costs.capacity())
            costs.push_back (std::chrono::duration<double, std::micro> (after - before).count());
    }

    const double runLength;
    std::vector<double> unused;
    std::atomic<long long> timingStart { 0 };
    std::atomic<bool> running { true };
    std::atomic<uint64_t> blocks { 0 }, altered { 0 };
    std::thread thread;
};

} // namespace soak
