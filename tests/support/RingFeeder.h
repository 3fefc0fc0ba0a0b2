#pragma once

// Keeps a ring topped up from its own thread, so that every pass of the
// transport loop finds a packet's worth of samples.

#include "AudioRingBuffer.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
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
        thread = std::thread ([this] {
            // The transport drains a full ring in well under a millisecond:
            // a feeder sharing a core with it and the test's reader falls
            // behind whenever the scheduler passes it over. As a real-time
            // thread (where permitted) it runs the moment it wakes; it sleeps
            // briefly when the ring is full, so that the kernel's own threads
            // on its core still run.
            sched_param realtime {};
            realtime.sched_priority = 1;
            const bool isRealtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &realtime) == 0;

            while (feeding)
                if (ring.getFreeSpace() >= (int) block.size())
                    ring.write (block.data(), (int) block.size());
                else if (isRealtime)
                    std::this_thread::sleep_for (std::chrono::microseconds (50));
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
