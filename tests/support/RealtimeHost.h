#pragma once

// The host side of end-to-end tests: the real processor rendering a
// deterministic signal in real time on a thread of its own.

#include "PluginProcessor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support
{

/** The host side: a processor rendering a deterministic signal in real time. */
class RealtimeHost
{
public:
    /** catchUpMs: how late a block may be and still be caught up (a device's
        buffer); after a longer stall the host goes on from now. */
    RealtimeHost (double rate, int block = 256, int catchUpMs = 20)
        : sampleRate (rate), blockSize (block), catchUp (catchUpMs)
    {
        processor.prepareToPlay (rate, block);
        thread = std::thread ([this] { render(); });
    }

    ~RealtimeHost()
    {
        running = false;
        thread.join();
        processor.releaseResources();
    }

    /** Prepares the processor again, as a host does after a change of
        settings, here with this many channels: a new stream begins. */
    void restart (int numChannels)
    {
        const std::lock_guard<std::mutex> lock (renderLock);
        processor.releaseResources();
        const auto layout = numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout buses;
        buses.inputBuses.add (layout);
        buses.outputBuses.add (layout);
        processor.setBusesLayout (buses);
        processor.prepareToPlay (sampleRate, blockSize);
        channels = numChannels;

        const std::lock_guard<std::mutex> playedGuard (playedLock);
        tapped.emplace_back();
    }

    /** Everything played in one preparation (0: the first), interleaved. */
    std::vector<float> played (size_t preparation = 0)
    {
        const std::lock_guard<std::mutex> lock (playedLock);
        return preparation < tapped.size() ? tapped[preparation] : std::vector<float>();
    }

    ReruduzProcessor processor;

private:
    void render()
    {
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        juce::Random random (99);
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
            std::chrono::duration<double> ((double) blockSize / sampleRate));
        auto due = std::chrono::steady_clock::now();

        while (running)
        {
            // Like a device with a buffer: a late wake-up within it is caught
            // up; after a longer stall (an xrun) it goes on from now.
            std::this_thread::sleep_until (due);
            due = std::max (due, std::chrono::steady_clock::now() - catchUp) + period;

            const std::lock_guard<std::mutex> lock (renderLock);
            block.setSize (channels, blockSize, false, false, true);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

            processor.processBlock (block, midi);

            {
                const std::lock_guard<std::mutex> playedGuard (playedLock);
                for (int i = 0; i < blockSize; ++i)
                    for (int ch = 0; ch < channels; ++ch)
                        tapped.back().push_back (block.getSample (ch, i));
            }
        }
    }

    const double sampleRate;
    const int blockSize;
    const std::chrono::milliseconds catchUp;
    int channels = 2;
    std::atomic<bool> running { true };
    std::thread thread;
    std::mutex renderLock, playedLock;
    std::vector<std::vector<float>> tapped { 1 };
};

} // namespace testing_support
