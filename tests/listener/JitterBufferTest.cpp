#include "JitterBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

using reruduz::listen::JitterBuffer;

namespace
{
constexpr double sampleRate = 48000.0;

// Written into every output sample before a pull, so that a sample the buffer
// forgot to write shows up.
constexpr float untouched = -12345.0f;

/** The output channels of one device callback. */
struct DeviceBlock
{
    DeviceBlock (int numChannels, int numFrames)
        : samples ((size_t) numChannels, std::vector<float> ((size_t) numFrames))
    {
        for (auto& channel : samples)
            pointers.push_back (channel.data());
    }

    void pullFrom (JitterBuffer& buffer)
    {
        for (auto& channel : samples)
            std::fill (channel.begin(), channel.end(), untouched);

        buffer.pull (pointers.data(), (int) pointers.size(), numFrames());
    }

    int numFrames() const { return (int) samples[0].size(); }
    float at (int channel, int frame) const { return samples[(size_t) channel][(size_t) frame]; }

    bool isSilent (int fromFrame = 0) const
    {
        for (auto& channel : samples)
            for (auto i = (size_t) fromFrame; i < channel.size(); ++i)
                if (channel[i] != 0.0f)
                    return false;

        return true;
    }

    std::vector<std::vector<float>> samples;
    std::vector<float*> pointers;
};

/** Interleaved random samples: any reordering, loss or rounding shows. */
std::vector<float> noise (int numFrames, int numChannels)
{
    std::mt19937 random (1234);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
    std::vector<float> result ((size_t) numFrames * (size_t) numChannels);

    for (auto& s : result)
        s = sample (random);

    return result;
}

/** Expects the block to hold frames [firstFrame, firstFrame + count) of an
    interleaved source, bit for bit, starting at output frame `at`. */
void expectFrames (const DeviceBlock& block, const std::vector<float>& source, int numChannels,
                   int firstFrame, int count, int at = 0)
{
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < numChannels; ++c)
            ASSERT_EQ (block.at (c, at + i), source[(size_t) ((firstFrame + i) * numChannels + c)])
                << "output frame " << at + i << ", channel " << c;
}
} // namespace

//==============================================================================
// Silence until the target fill is reached, then every frame in order, bit-exact.
struct PrimingCase
{
    int channels;
    double targetMs;
    int packetFrames;
    int blockFrames;
};

class JitterBufferPriming : public ::testing::TestWithParam<PrimingCase>
{};

TEST_P (JitterBufferPriming, SilentUntilTargetThenExactSamplesInOrder)
{
    const auto c = GetParam();
    JitterBuffer buffer (c.channels, sampleRate, c.targetMs);
    const auto target = buffer.getTargetFrames();
    const auto totalFrames = target + 3 * (int) sampleRate;
    const auto source = noise (totalFrames, c.channels);
    DeviceBlock block (c.channels, c.blockFrames);

    auto pushed = 0;
    auto pushPacket = [&] {
        buffer.push (source.data() + (size_t) pushed * (size_t) c.channels, c.packetFrames);
        pushed += c.packetFrames;
    };

    // One packet per callback: silence while less than the target has arrived.
    for (;;)
    {
        pushPacket();
        block.pullFrom (buffer);

        if (pushed < target)
            ASSERT_TRUE (block.isSilent()) << "after " << pushed << " of " << target << " frames";
        else
            break;
    }

    expectFrames (block, source, c.channels, 0, c.blockFrames);
    auto played = c.blockFrames;

    // A producer that keeps up: playback continues without a gap or a correction.
    while (played + target + c.packetFrames <= totalFrames)
    {
        while (buffer.getFillFrames() < target)
            pushPacket();

        block.pullFrom (buffer);
        expectFrames (block, source, c.channels, played, c.blockFrames);
        played += c.blockFrames;
    }

    EXPECT_EQ (buffer.getUnderruns(), 0);
    EXPECT_EQ (buffer.getOverruns(), 0);
    EXPECT_EQ (buffer.getDroppedFrames(), 0);
    EXPECT_EQ (buffer.getRepeatedFrames(), 0);
}

INSTANTIATE_TEST_SUITE_P (Cases, JitterBufferPriming, ::testing::Values (
    PrimingCase { 2, 50.0, 240, 512 },
    PrimingCase { 1, 20.0, 128, 128 },
    PrimingCase { 2, 10.0, 480, 480 },     // the target is reached exactly by one packet
    PrimingCase { 3, 100.0, 1000, 64 }));

//==============================================================================
// Stream channels onto device channels: mono goes everywhere, else one to one.
struct ChannelCase
{
    int streamChannels;
    int deviceChannels;
    std::vector<int> sourceOfOutput;
}; // -1: silence

class JitterBufferChannels : public ::testing::TestWithParam<ChannelCase>
{};

TEST_P (JitterBufferChannels, MapsStreamChannelsToDeviceChannels)
{
    const auto c = GetParam();
    JitterBuffer buffer (c.streamChannels, sampleRate, 10.0);
    const auto numFrames = buffer.getTargetFrames();
    const auto source = noise (numFrames, c.streamChannels);
    buffer.push (source.data(), numFrames);

    DeviceBlock block (c.deviceChannels, 256);
    block.pullFrom (buffer);

    for (int out = 0; out < c.deviceChannels; ++out)
    {
        const auto from = c.sourceOfOutput[(size_t) out];

        for (int i = 0; i < block.numFrames(); ++i)
            ASSERT_EQ (block.at (out, i), from < 0 ? 0.0f : source[(size_t) (i * c.streamChannels + from)])
                << "output " << out << ", frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, JitterBufferChannels, ::testing::Values (
    ChannelCase { 1, 2, { 0, 0 } },
    ChannelCase { 1, 3, { 0, 0, 0 } },
    ChannelCase { 1, 1, { 0 } },
    ChannelCase { 2, 2, { 0, 1 } },
    ChannelCase { 2, 1, { 0 } },
    ChannelCase { 2, 4, { 0, 1, -1, -1 } },
    ChannelCase { 3, 2, { 0, 1 } }));

//==============================================================================
// Running dry: the frames that are there, then silence, one underrun, and
// silence again until the target fill is back.
class JitterBufferUnderrun : public ::testing::TestWithParam<int>
{};

TEST_P (JitterBufferUnderrun, CountsOnceAndPrimesAgain)
{
    const auto framesBeyondTarget = GetParam();
    constexpr int channels = 2, blockFrames = 128;
    JitterBuffer buffer (channels, sampleRate, 10.0);
    const auto target = buffer.getTargetFrames();
    const auto source = noise (4 * target, channels);
    DeviceBlock block (channels, blockFrames);

    const auto firstBurst = target + framesBeyondTarget;
    buffer.push (source.data(), firstBurst);

    auto played = 0;

    while (played + blockFrames <= firstBurst)
    {
        block.pullFrom (buffer);
        expectFrames (block, source, channels, played, blockFrames);
        played += blockFrames;
    }

    EXPECT_EQ (buffer.getUnderruns(), 0);

    // The callback that runs dry plays what is left, then silence.
    const auto left = firstBurst - played;
    block.pullFrom (buffer);
    expectFrames (block, source, channels, played, left);
    EXPECT_TRUE (block.isSilent (left));
    EXPECT_EQ (buffer.getUnderruns(), 1);

    // Priming again: less than the target stays silent and is not another underrun.
    buffer.push (source.data() + (size_t) (firstBurst * channels), target - 1);

    for (int i = 0; i < 3; ++i)
    {
        block.pullFrom (buffer);
        EXPECT_TRUE (block.isSilent());
    }

    EXPECT_EQ (buffer.getUnderruns(), 1);

    buffer.push (source.data() + (size_t) ((firstBurst + target - 1) * channels), 1);
    block.pullFrom (buffer);
    expectFrames (block, source, channels, firstBurst, blockFrames);

    EXPECT_EQ (buffer.getUnderruns(), 1);
    EXPECT_EQ (buffer.getDroppedFrames(), 0);
    EXPECT_EQ (buffer.getRepeatedFrames(), 0);
}

// Frames beyond the 480-frame target, played in callbacks of 128: dry exactly at
// a callback boundary, 1 frame into one, 127 frames into one, and 96 into one.
// All stay within the drift margin, so no frame is dropped for drift.
INSTANTIATE_TEST_SUITE_P (Cases, JitterBufferUnderrun, ::testing::Values (32, 33, 31, 0),
                          [] (const auto& param) { return "beyond" + std::to_string (param.param); });

//==============================================================================
/** Frame n (counted from 1) is { n, -n }: silence, repeats and skipped or
    mixed-up frames can all be told apart. */
std::vector<float> numberedFrames (int firstNumber, int numFrames)
{
    std::vector<float> frames;

    for (int n = firstNumber; n < firstNumber + numFrames; ++n)
    {
        frames.push_back ((float) n);
        frames.push_back ((float) -n);
    }

    return frames;
}

/** Follows the output of numbered frames and checks that each frame is
    silence, a later frame than any before it, or a repeat of one of the last
    few frames played (a repeated run); counts what it sees. */
struct NumberedFrameChecker
{
    void check (const DeviceBlock& block)
    {
        for (int i = 0; i < block.numFrames(); ++i)
        {
            const auto left = block.at (0, i), right = block.at (1, i);
            ASSERT_EQ (right, -left) << "torn or foreign frame " << left << ", " << right;
            ASSERT_EQ (left, std::floor (left)) << "not a frame that was pushed";

            if (left == 0.0f)
                ++silentFrames;
            else if (left <= latest)
            {
                ASSERT_LT (latest - left, (float) JitterBuffer::maxRunFrames) << "a repeat from too far back";
                ++repeats;
            }
            else
            {
                skipped += (juce::int64) (left - latest) - 1;
                latest = left;
                ++newFrames;
            }
        }
    }

    float latest = 0.0f;
    juce::int64 newFrames = 0, repeats = 0, skipped = 0, silentFrames = 0;
};

//==============================================================================
// A full buffer keeps the frames it has and drops whole frames of the push that
// does not fit; what it stores plays back intact.
struct OverrunCase
{
    double targetMs;
    int expectedCapacity;
    int packetFrames;
};

class JitterBufferOverrun : public ::testing::TestWithParam<OverrunCase>
{};

TEST_P (JitterBufferOverrun, DropsWholeFramesThatDoNotFit)
{
    const auto c = GetParam();
    JitterBuffer buffer (2, sampleRate, c.targetMs);
    ASSERT_EQ (buffer.getCapacityFrames(), c.expectedCapacity);

    auto pushed = 0;
    auto pushes = 0;

    while (pushed < c.expectedCapacity + 3 * c.packetFrames)
    {
        const auto packet = numberedFrames (pushed + 1, c.packetFrames);
        buffer.push (packet.data(), c.packetFrames);
        pushed += c.packetFrames;
        ++pushes;
    }

    const auto pushesThatFit = c.expectedCapacity / c.packetFrames;
    EXPECT_EQ (buffer.getFillFrames(), c.expectedCapacity);
    EXPECT_EQ (buffer.getOverruns(), pushes - pushesThatFit);
    EXPECT_EQ (buffer.getOverrunFrames(), pushed - c.expectedCapacity);

    // Drain it: the stored frames in order, less the ones skipped for drift
    // (the fill is far above the target, so some are).
    NumberedFrameChecker checker;
    DeviceBlock block (2, 512);

    while (buffer.getUnderruns() == 0)
    {
        block.pullFrom (buffer);
        checker.check (block);
    }

    EXPECT_EQ (checker.latest, (float) c.expectedCapacity);
    EXPECT_EQ (checker.newFrames + buffer.getDroppedFrames(), c.expectedCapacity);
    EXPECT_EQ (checker.skipped, buffer.getDroppedFrames());
    EXPECT_EQ (checker.repeats, 0);

    // After the wrap-around the buffer takes and plays new frames intact.
    const auto next = numberedFrames (pushed + 1, buffer.getTargetFrames());
    buffer.push (next.data(), buffer.getTargetFrames());
    block.pullFrom (buffer);
    EXPECT_EQ (block.at (0, 0), (float) (pushed + 1));
    checker.check (block);
}

INSTANTIATE_TEST_SUITE_P (Cases, JitterBufferOverrun, ::testing::Values (
    OverrunCase { 50.0, 48000, 333 },     // one second is the larger; a push fits in part
    OverrunCase { 250.0, 48000, 480 },    // both the same
    OverrunCase { 500.0, 96000, 1000 })); // four times the target is the larger

//==============================================================================
// Silence for lost frames takes their place, so what follows keeps its time;
// never more than the target's worth, however long the loss.
struct LossCase
{
    juce::int64 lostFrames;
    int expectedSilence;
};

class JitterBufferLoss : public ::testing::TestWithParam<LossCase>
{};

TEST_P (JitterBufferLoss, SilenceStandsInForLostFramesUpToTheTarget)
{
    const auto c = GetParam();
    JitterBuffer buffer (2, sampleRate, 10.0); // 480 frames
    const auto before = numberedFrames (1, 480), after = numberedFrames (1001, 480);
    buffer.push (before.data(), 480);
    buffer.pushSilence (c.lostFrames);
    buffer.push (after.data(), 480);

    EXPECT_EQ (buffer.getLossSilenceFrames(), c.expectedSilence);
    EXPECT_EQ (buffer.getFillFrames(), 960 + c.expectedSilence);

    // Played back: the frames before, the silence, the frames after. The
    // fill is above the target, so runs are dropped; they may shorten the
    // silence, never move it.
    std::vector<float> played;
    DeviceBlock block (2, 120);
    while (buffer.getUnderruns() == 0)
    {
        block.pullFrom (buffer);
        for (int i = 0; i < 120; ++i)
            played.push_back (block.at (0, i));
    }
    while (! played.empty() && played.back() == 0.0f) // the underrun at the end
        played.pop_back();
    const auto firstSilent = std::find_if (played.begin(), played.end(), [] (float x) { return x == 0.0f || x > 480; });
    const auto afterSilence = std::find_if (firstSilent, played.end(), [] (float x) { return x != 0.0f; });
    const auto silent = (juce::int64) (afterSilence - firstSilent);
    EXPECT_TRUE (std::all_of (played.begin(), firstSilent, [] (float x) { return x >= 1 && x <= 480; }));
    EXPECT_TRUE (std::all_of (afterSilence, played.end(), [] (float x) { return x >= 1001 && x <= 1480; }));
    EXPECT_GE (silent, c.expectedSilence - buffer.getDroppedFrames());
    EXPECT_LE (silent, c.expectedSilence);
}

INSTANTIATE_TEST_SUITE_P (Cases, JitterBufferLoss, ::testing::Values (
    LossCase { 0, 0 },
    LossCase { 128, 128 },      // one packet
    LossCase { 480, 480 },      // exactly the target
    LossCase { 48000, 480 },    // a second: the rest was an underrun already
    LossCase { -5, 0 }));       // nonsense is nothing

//==============================================================================
// A sender whose clock runs 0.5% fast or slow, over simulated minutes: the fill
// stays near the target, corrected by dropped or repeated frames.
struct DriftCase
{
    double senderSpeed;
    int packetFrames;
    int blockFrames;
};

class JitterBufferDrift : public ::testing::TestWithParam<DriftCase>
{};

TEST_P (JitterBufferDrift, KeepsFillNearTarget)
{
    const auto c = GetParam();
    JitterBuffer buffer (2, sampleRate, 50.0);
    const auto target = buffer.getTargetFrames();
    const auto margin = juce::jmax (64, target / 4);

    // The correction lags the drift by the smoothing time of about a second;
    // packets and callbacks add their own size to the swing.
    const auto slack = c.packetFrames + c.blockFrames + (int) (0.005 * sampleRate);

    const std::vector<float> packet ((size_t) c.packetFrames * 2, 0.25f);
    DeviceBlock block (2, c.blockFrames);

    const auto packetInterval = c.packetFrames / (sampleRate * c.senderSpeed);
    const auto callbackInterval = c.blockFrames / sampleRate;
    const auto settleSeconds = 20.0, endSeconds = 300.0;
    auto nextPacket = 0.0, nextCallback = 0.0;
    auto minFill = std::numeric_limits<int>::max(), maxFill = 0;

    while (nextCallback < endSeconds)
    {
        if (nextPacket <= nextCallback)
        {
            buffer.push (packet.data(), c.packetFrames);
            nextPacket += packetInterval;
            continue;
        }

        if (nextCallback > settleSeconds)
        {
            minFill = juce::jmin (minFill, buffer.getFillFrames());
            maxFill = juce::jmax (maxFill, buffer.getFillFrames());
        }

        block.pullFrom (buffer);
        nextCallback += callbackInterval;
    }

    EXPECT_GE (minFill, target - margin - slack);
    EXPECT_LE (maxFill, target + margin + slack);
    EXPECT_EQ (buffer.getUnderruns(), 0);
    EXPECT_EQ (buffer.getOverruns(), 0);

    // The corrections made up for the whole drift, about 0.5% of what played.
    const auto drift = std::abs (c.senderSpeed - 1.0) * sampleRate * endSeconds;
    const auto corrections = (double) (buffer.getDroppedFrames() + buffer.getRepeatedFrames());
    EXPECT_NEAR (corrections, drift, margin + slack);

    if (c.senderSpeed > 1.0)
        EXPECT_EQ (buffer.getRepeatedFrames(), 0);
    else if (c.senderSpeed < 1.0)
        EXPECT_EQ (buffer.getDroppedFrames(), 0);
    else
        EXPECT_EQ (corrections, 0.0);

    RecordProperty ("fill", std::to_string (minFill) + ".." + std::to_string (maxFill));
}

INSTANTIATE_TEST_SUITE_P (Cases, JitterBufferDrift, ::testing::Values (
    DriftCase { 1.005, 240, 128 },
    DriftCase { 0.995, 240, 128 },
    DriftCase { 1.005, 480, 64 },
    DriftCase { 0.995, 480, 64 },
    DriftCase { 1.0, 240, 128 })); // matching clocks: nothing to correct

//==============================================================================
// The network thread and the device thread at once, with bursts that overrun
// and pauses that underrun: every frame played is a new frame in order, a
// repeat of the one before, or silence, and every frame pushed is accounted for.
TEST (JitterBufferThreads, ProducerAndConsumerNeverCorruptFrames)
{
    constexpr int totalFrames = 1 << 21; // well inside float's exact integers
    JitterBuffer buffer (2, sampleRate, 5.0);
    std::atomic<bool> producerDone { false }, consumerGaveUp { false };

    std::thread producer ([&] {
        std::mt19937 random (7);
        std::uniform_int_distribution<int> packetSize (1, 700), burstChance (0, 99);
        auto pushed = 0;

        while (pushed < totalFrames)
        {
            // Mostly keep the fill moderate; now and then push until the buffer overflows.
            const auto burst = burstChance (random) == 0;
            const auto overrunsBefore = buffer.getOverruns();

            do
            {
                const auto size = juce::jmin (packetSize (random), totalFrames - pushed);
                const auto packet = numberedFrames (pushed + 1, size);
                buffer.push (packet.data(), size);
                pushed += size;
            }
            while (burst && buffer.getOverruns() == overrunsBefore && pushed < totalFrames);

            while (! burst && ! consumerGaveUp && buffer.getFillFrames() > 4 * buffer.getTargetFrames())
                std::this_thread::yield();
        }

        producerDone = true;
    });

    NumberedFrameChecker checker;
    std::mt19937 random (11);
    std::uniform_int_distribution<int> blockSize (1, 512);

    // Runs until the producer has finished and a callback found nothing to play.
    for (auto finished = false; ! finished;)
    {
        const auto producerWasDone = producerDone.load();
        DeviceBlock block (2, blockSize (random));
        block.pullFrom (buffer);
        checker.check (block);

        if (::testing::Test::HasFatalFailure())
        {
            consumerGaveUp = true;
            break;
        }

        finished = producerWasDone && block.isSilent();
    }

    producer.join();

    EXPECT_EQ (checker.newFrames + buffer.getOverrunFrames() + buffer.getDroppedFrames() + buffer.getFillFrames(),
               totalFrames);
    EXPECT_EQ (checker.repeats, buffer.getRepeatedFrames());
    EXPECT_GT (checker.newFrames, 0);

    RecordProperty ("underruns", std::to_string (buffer.getUnderruns()));
    RecordProperty ("overruns", std::to_string (buffer.getOverruns()));
    RecordProperty ("dropped", std::to_string (buffer.getDroppedFrames()));
    RecordProperty ("repeated", std::to_string (buffer.getRepeatedFrames()));
}
