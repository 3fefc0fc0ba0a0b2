#pragma once

// Keeps a ring topped up from its own thread, so that every pass of the
// transport loop finds a packet's worth of samples.

#include "AudioRingBuffer.h"

#include <atomic>
#include <thread>
#include <vector>

namespace testing_support
{

class RingFeeder
{
public:
    explicit RingFeeder (reruduz::AudioRingBuffer& ringToFill, int chunk = 128, float value = 0.25f)
        : ring (ringToFill), block ((size_t) chunk, value)
    {
        thread = std::thread ([this]
        {
            while (feeding)
                if (ring.getFreeSpace() >= (int) block.size())
                    ring.write (block.data(), (int) block.size());
                else
                    std::this_thread::yield();
        });
    }

    ~RingFeeder()
    {
        feeding = false;
        thread.join();
    }

private:
    reruduz::AudioRingBuffer& ring;
    const std::vector<float> block;
    std::atomic<bool> feeding { true };
    std::thread thread;
};

} // namespace testing_support
