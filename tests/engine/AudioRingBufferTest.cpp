#include "AudioRingBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

using reruduz::AudioRingBuffer;

namespace
{
std::vector<float> ramp (int n, float start = 1.0f)
{
    std::vector<float> v ((size_t) n);
    std::iota (v.begin(), v.end(), start);
    return v;
}

std::vector<float> readAll (AudioRingBuffer& ring)
{
    std::vector<float> out ((size_t) ring.getNumReady());
    ring.read (out.data(), (int) out.size());
    return out;
}
} // namespace

TEST (AudioRingBuffer, StartsEmptyWithZeroedStorage)
{
    AudioRingBuffer ring;
    EXPECT_EQ (ring.getNumReady(), 0);
    ASSERT_EQ (ring.storage().size(), 8192u);
    for (auto s : ring.storage())
        ASSERT_EQ (s, 0.0f);
}

// Overflow keeps exactly the leading samples that fit and never touches what is queued.
struct OverflowCase
{
    int alreadyReady;
    int written;
    int expectedStored;
};

class AudioRingBufferOverflow : public ::testing::TestWithParam<OverflowCase>
{};

TEST_P (AudioRingBufferOverflow, StoresLeadingSamplesThatFit)
{
    const auto c = GetParam();
    AudioRingBuffer ring;
    const auto queued = ramp (c.alreadyReady, -100000.0f);
    ring.write (queued.data(), (int) queued.size());

    const auto block = ramp (std::max (c.written, 1));
    ring.write (block.data(), c.written);

    ASSERT_EQ (ring.getNumReady(), c.alreadyReady + c.expectedStored);
    const auto out = readAll (ring);
    for (int i = 0; i < c.alreadyReady; ++i)
        ASSERT_EQ (out[(size_t) i], queued[(size_t) i]);
    for (int i = 0; i < c.expectedStored; ++i)
        ASSERT_EQ (out[(size_t) (c.alreadyReady + i)], block[(size_t) i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P (Cases, AudioRingBufferOverflow, ::testing::Values (
    OverflowCase { 0, 8192, 8191 },     // one slot always stays empty
    OverflowCase { 8191, 64, 0 },       // full ring drops the whole call
    OverflowCase { 8000, 512, 191 },
    OverflowCase { 8190, 2, 1 },        // odd count: the ring does not trim to frames
    OverflowCase { 0, 0, 0 },
    OverflowCase { 100, -5, 0 }),
    [] (const auto& param) { return "case" + std::to_string (param.index); });

TEST (AudioRingBuffer, WrapAroundKeepsOrder)
{
    AudioRingBuffer ring;
    std::vector<float> sink (8000);

    // Move both positions near the end of the storage.
    const auto filler = ramp (8000);
    ring.write (filler.data(), 8000);
    ring.read (sink.data(), 8000);

    const auto block = ramp (1000, 5.0f); // crosses index 8191 -> 0
    ring.write (block.data(), 1000);
    EXPECT_EQ (ring.getNumReady(), 1000);
    EXPECT_EQ (readAll (ring), block);
}

TEST (AudioRingBuffer, ReadOfMoreThanReadyCopiesOnlyWhatIsReady)
{
    AudioRingBuffer ring;
    const auto block = ramp (10);
    ring.write (block.data(), 10);

    std::vector<float> dest (16, -1.0f);
    ring.read (dest.data(), 16);

    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (dest[(size_t) i], block[(size_t) i]);
    for (int i = 10; i < 16; ++i)
        EXPECT_EQ (dest[(size_t) i], -1.0f) << "untouched beyond what was ready";
    EXPECT_EQ (ring.getNumReady(), 0);

    ring.read (dest.data(), 0);
    EXPECT_EQ (dest[0], block[0]);
}

TEST (AudioRingBuffer, SamplesAreCopiedBitForBit)
{
    AudioRingBuffer ring;
    const std::vector<float> special { -0.0f, std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::infinity(), 1.0e-38f,
                                       std::numeric_limits<float>::quiet_NaN() };
    ring.write (special.data(), (int) special.size());
    const auto out = readAll (ring);
    ASSERT_EQ (out.size(), special.size());
    EXPECT_EQ (std::memcmp (out.data(), special.data(), special.size() * sizeof (float)), 0);
}

TEST (AudioRingBuffer, ConcurrentProducerAndConsumerKeepTheSequence)
{
    AudioRingBuffer ring;
    constexpr int total = 2'000'000;
    std::atomic<bool> done { false };

    std::thread producer ([&] {
        std::vector<float> block (97);
        int next = 0;
        while (next < total)
        {
            const int n = std::min ((int) block.size(), std::min (ring.getFreeSpace(), total - next));
            for (int i = 0; i < n; ++i)
                block[(size_t) i] = (float) (next + i);
            ring.write (block.data(), n);
            next += n;
        }
        done = true;
    });

    std::vector<float> chunk (128);
    int expected = 0;
    bool inOrder = true;
    while (expected < total && inOrder)
    {
        const int n = std::min (ring.getNumReady(), (int) chunk.size());
        ring.read (chunk.data(), n);
        for (int i = 0; i < n; ++i)
            inOrder = inOrder && chunk[(size_t) i] == (float) (expected + i);
        expected += n;
    }
    producer.join();
    EXPECT_TRUE (inOrder);
    EXPECT_EQ (expected, total);
}
