// One format's encoded stream between the plug-in's packets and its
// listeners: headers for late joiners, lost packets, clipping, a new stream
// for a new rate or channel count, slow listeners, and encoding only while
// somebody listens.

#include "Decoded.h"
#include "Eventually.h"
#include "PacketSource.h"
#include "TestSignal.h"

#include "EncodedStream.h"
#include "Protocol.h"

#include <gtest/gtest.h>

#include <set>

using namespace reruduz::broadcast;
using namespace reruduz::broadcast::testing;
using testing_support::eventually;

namespace
{
/** Takes everything a subscription gets. */
struct Listener
{
    // Subscribes with a callback that does nothing, because the tests poll with takeAll rather
    // than waiting to be woken.
    explicit Listener (EncodedStream& stream) : subscription (stream.subscribe ([] {})) {}

    // Appends whatever the subscription has gathered since the last call and returns everything
    // received so far, not only the new pieces. Calling it repeatedly keeps a listener drained,
    // and the last call yields the whole stream for decoding.
    std::string takeAll()
    {
        for (const auto& piece : subscription->take())
            received += *piece;
        return received;
    }

    std::shared_ptr<Subscription> subscription;
    // Grows with every takeAll and never shrinks, so it always holds the complete byte stream this
    // listener was sent.
    std::string received;
};

// Feeds packets from index from up to, but not including, the smaller of to and the source's
// packet count. It leaves out every index in lost, so the stream sees gaps in the sequence. With
// the defaults every packet is fed; from 0 and to 750 on a 1500-packet source feeds the first
// half.
void feedAll (EncodedStream& stream, const PacketSource& source, double rate, const std::set<uint32_t>& lost = {},
              uint32_t from = 0, uint32_t to = UINT32_MAX)
{
    for (uint32_t i = from; i < std::min<uint32_t> (to, (uint32_t) source.packetCount()); ++i)
        if (lost.count (i) == 0)
            stream.feed (source.packet (i), rate);
}

// Encoding runs apart from feeding, so this polls the encoded frame count until it reaches frames,
// and returns false if the wait of 10000 runs out first.
bool encoded (const EncodedStream& stream, int64_t frames)
{
    return eventually ([&] { return stream.getCounts().framesEncoded.load() >= frames; }, 10000);
}

// Starts from default settings and changes only the format and the queue depth, so that feeding a
// whole signal at once drops nothing.
EncodedStream::Settings settingsFor (StreamFormat format)
{
    EncodedStream::Settings settings;
    settings.format = format;
    settings.mostPacketsWaiting = 100000; // the tests feed faster than real time
    return settings;
}
} // namespace

TEST (EncodedStream, ALateListenerGetsTheHeadersThenWholePagesItCanDecode)
{
    EncodedStream stream (settingsFor (StreamFormat::opus));
    const PacketSource source (48000, 2, 4.0);
    Listener early (stream);
    // Four seconds of 48 kHz stereo in 128-frame packets is 1500 packets. The first 750, two
    // seconds, are encoded before the late listener subscribes, so it should decode about the
    // second two seconds.
    feedAll (stream, source, 48000, {}, 0, 750);
    ASSERT_TRUE (encoded (stream, 750 * 128));
    Listener late (stream);
    feedAll (stream, source, 48000, {}, 750);
    ASSERT_TRUE (encoded (stream, (int64_t) source.packetCount() * 128));
    stream.stop();

    // Both streams must decode with no ffmpeg error text, which shows the late one began with
    // headers and whole pages.
    const auto all = decodeWithFfmpeg (early.takeAll(), "opus", 2);
    const auto joined = decodeWithFfmpeg (late.takeAll(), "opus", 2);
    EXPECT_EQ (all.errors, "");
    EXPECT_EQ (joined.errors, "");
    EXPECT_NEAR ((double) all.frames() / 48000, 4.0, 0.1);
    EXPECT_NEAR ((double) joined.frames() / 48000, 2.0, 0.15);
}

TEST (EncodedStream, LostPacketsAreSilenceInTheirPlaceAndCounted)
{
    EncodedStream stream (settingsFor (StreamFormat::flac));
    const PacketSource source (48000, 2, 1.0);
    // One second is 375 packets. Packets 10, 11 and 200 are never fed, so 3 × 128 = 384 frames
    // must be counted lost and decode as exact zeros.
    const std::set<uint32_t> lost { 10, 11, 200 };
    Listener listener (stream);
    feedAll (stream, source, 48000, lost);
    ASSERT_TRUE (encoded (stream, (int64_t) source.packetCount() * 128));
    stream.stop();

    EXPECT_EQ (stream.getCounts().lostFrames.load(), 3 * 128);
    // Decoding FLAC as 24-bit integers lets every sample, gaps included, be compared exactly.
    const auto decoded = decodeWithFfmpeg (listener.takeAll(), "ogg", 2, true);
    // The decoded length covers all 375 packets, so the lost ones took up their place rather than
    // being skipped over.
    ASSERT_EQ (decoded.frames(), source.packetCount() * 128);
    for (size_t frame = 0; frame < decoded.frames(); ++frame)
    {
        // Each packet holds 128 frames, so frame 1300 falls in packet 10 and must be silent.
        const bool wasLost = lost.count ((uint32_t) (frame / 128)) > 0;
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto sent = std::fmax (-1.0f, std::fmin (1.0f, source.signal[frame * 2 + (size_t) ch]));
            // A sample is clamped to [-1, 1], scaled by 2^23 and capped at 8388607. For example,
            // 1.0 gives 8388608 capped to 8388607, -1.0 gives -8388608, and 0.5 gives 4194304.
            const auto expected = wasLost ? 0L : std::min (8388607L, std::lrint (sent * 8388608.0));
            ASSERT_EQ (decoded.integers[frame * 2 + (size_t) ch], expected) << "frame " << frame;
        }
    }
}

struct ClipCase
{
    StreamFormat format;
    bool clips;
};

class EncodedStreamClipping : public ::testing::TestWithParam<ClipCase>
{};

TEST_P (EncodedStreamClipping, IntegerFormatsClipOverFullScaleAndCountIt)
{
    EncodedStream stream (settingsFor (GetParam().format));
    const PacketSource source (48000, 2, 3.0); // over full scale from 2.0 to 2.5 s
    Listener listener (stream);
    feedAll (stream, source, 48000);
    ASSERT_TRUE (encoded (stream, (int64_t) source.packetCount() * 128));
    stream.stop();

    // Counts individual samples beyond full scale in either direction, not frames; the test needs
    // at least one.
    const auto over = std::count_if (source.signal.begin(), source.signal.end(), [] (float x) { return std::abs (x) > 1.0f; });
    ASSERT_GT (over, 0);
    // Formats whose case has clips set must count every such sample, and opus must count none.
    EXPECT_EQ (stream.getCounts().clippedSamples.load(), GetParam().clips ? over : 0);
    if (GetParam().format == StreamFormat::flac)
    {
        // Clipped at full scale, never wrapped round to the other side.
        const auto decoded = decodeWithFfmpeg (listener.takeAll(), "ogg", 2, true);
        // The largest and smallest decoded values must land exactly on the 24-bit limits.
        const auto [low, high] = std::minmax_element (decoded.integers.begin(), decoded.integers.end());
        EXPECT_EQ (*high, 8388607);
        EXPECT_EQ (*low, -8388608);
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, EncodedStreamClipping,
                          ::testing::Values (ClipCase { StreamFormat::opus, false }, ClipCase { StreamFormat::mp3, true },
                                             ClipCase { StreamFormat::flac, true }));

TEST (EncodedStream, ANewChannelCountOrRateEndsTheListenersAndBeginsAFreshStream)
{
    EncodedStream stream (settingsFor (StreamFormat::opus));
    const PacketSource stereo (48000, 2, 1.0), mono (48000, 1, 1.0);
    Listener first (stream);
    feedAll (stream, stereo, 48000);
    // 375 packets is the whole second of stereo, so the first listener has the complete first
    // stream before the switch.
    ASSERT_TRUE (encoded (stream, 375 * 128));

    // Ten mono packets change the channel count. This must end the first listener's subscription
    // normally, not as a cut-off.
    feedAll (stream, mono, 48000, {}, 0, 10);
    ASSERT_TRUE (eventually ([&] { return first.subscription->hasEnded(); }, 10000));
    EXPECT_FALSE (first.subscription->wasCutOff());
    EXPECT_EQ (decodeWithFfmpeg (first.takeAll(), "opus", 2).errors, "") << "the first stream ends whole";

    Listener second (stream);
    feedAll (stream, mono, 48000, {}, 10);
    // framesEncoded is kept over all streams, so the target is the 375 stereo packets plus 375
    // mono packets' worth of frames.
    ASSERT_TRUE (eventually ([&] { return stream.getCounts().framesEncoded.load() >= (375 + 375) * 128; }, 10000));
    // Another rate is another stream too.
    feedAll (stream, PacketSource (44100, 1, 0.5), 44100);
    ASSERT_TRUE (eventually ([&] { return second.subscription->hasEnded(); }, 10000));
    stream.stop();

    // Stereo, mono, 44.1 kHz; and mono again if the encoder stopped while
    // nobody listened, between the first listener's end and the second's start.
    EXPECT_GE (stream.getCounts().streamsStarted.load(), 3);
    const auto decoded = decodeWithFfmpeg (second.takeAll(), "opus", 1);
    EXPECT_EQ (decoded.errors, "");
    // One second of 48 kHz mono less the first ten packets is 48000 - 1280 = 46720 frames, over
    // 44000 only if the new stream decodes from its own headers.
    EXPECT_GT (decoded.frames(), 44000u) << "the new stream starts with its own headers";
}

TEST (EncodedStream, ASlowListenerIsCutOffAndTheOthersGetEverything)
{
    auto settings = settingsFor (StreamFormat::mp3);
    // With a longest wait of 200 ms, a listener that never takes should be cut off, while one that
    // takes after every batch keeps up.
    settings.longestWait = std::chrono::milliseconds (200);
    EncodedStream stream (settings);
    const PacketSource source (48000, 2, 2.0);
    Listener slow (stream), keen (stream);

    // In real time, so that the slow one's oldest piece grows old.
    const auto packets = (uint32_t) source.packetCount();
    // Each batch of 15 packets is 1920 frames, 40 ms at 48 kHz, matched by a 40 ms sleep, so the
    // 750 packets take about two seconds.
    for (uint32_t i = 0; i < packets; i += 15)
    {
        feedAll (stream, source, 48000, {}, i, i + 15);
        keen.takeAll();
        std::this_thread::sleep_for (std::chrono::milliseconds (40));
    }
    ASSERT_TRUE (encoded (stream, (int64_t) packets * 128));
    stream.stop();

    EXPECT_TRUE (slow.subscription->wasCutOff());
    EXPECT_TRUE (slow.takeAll().empty()) << "what waited is let go";
    EXPECT_FALSE (keen.subscription->wasCutOff());
    EXPECT_EQ (stream.getCounts().listenersCutOff.load(), 1);
    const auto decoded = decodeWithFfmpeg (keen.takeAll(), "mp3", 2);
    EXPECT_EQ (decoded.errors, "");
    // The decoded mp3 may be longer than what went in, but not shorter than 750 × 128 = 96000
    // frames.
    EXPECT_GE (decoded.frames(), packets * 128u);
}

TEST (EncodedStream, EncodesOnlyWhileSomebodyListens)
{
    auto settings = settingsFor (StreamFormat::opus);
    // The queue holds only 50 packets, yet feeding 100 with no listener must drop none, so with
    // nobody listening the limit is never reached.
    settings.mostPacketsWaiting = 50;
    EncodedStream stream (settings);
    const PacketSource source (48000, 2, 1.0);

    feedAll (stream, source, 48000, {}, 0, 100);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (stream.getCounts().framesEncoded.load(), 0) << "nobody listens";
    EXPECT_EQ (stream.getCounts().droppedPackets.load(), 0);

    Listener listener (stream);
    EXPECT_EQ (stream.getListenerCount(), 1);
    // Fifty packets fit the queue exactly, so all 50 × 128 frames should be encoded.
    feedAll (stream, source, 48000, {}, 100, 150);
    ASSERT_TRUE (encoded (stream, 50 * 128));

    listener.subscription->cancel();
    // The cancel reaches the stream's count a little later, hence the wait before taking the
    // baseline.
    ASSERT_TRUE (eventually ([&] { return stream.getListenerCount() == 0; }, 5000));
    const auto before = stream.getCounts().framesEncoded.load();
    feedAll (stream, source, 48000, {}, 150);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (stream.getCounts().framesEncoded.load(), before) << "the last listener left";
}

TEST (EncodedStream, FeedingNeverWaitsForTheEncoder)
{
    // A queue of 20 packets, fed 375 at once: the rest is dropped and
    // counted, and encoded later as the lost packets they became.
    auto settings = settingsFor (StreamFormat::flac);
    settings.mostPacketsWaiting = 20;
    EncodedStream stream (settings);
    const PacketSource source (48000, 2, 1.0);
    Listener listener (stream);
    // All 375 packets arrive at once into a queue of 20, so some must be dropped while the feed
    // calls carry on.
    feedAll (stream, source, 48000);
    const auto dropped = stream.getCounts().droppedPackets.load();
    EXPECT_GT (dropped, 0);
    // Accepted packets are the ones not dropped; with 340 dropped, 35 were accepted.
    const auto accepted = (int64_t) source.packetCount() - dropped;
    // Every accepted packet is encoded, and the dropped ones before the last
    // accepted one as silence in their place.
    const auto& counts = stream.getCounts();
    // Equality must be reached, not just passed: the encoded frames are the accepted packets'
    // frames plus the silence filled in for dropped ones.
    EXPECT_TRUE (eventually ([&] { return counts.framesEncoded.load() == accepted * 128 + counts.lostFrames.load(); }, 10000))
        << counts.framesEncoded.load() << " frames encoded, " << accepted << " packets accepted, "
        << counts.lostFrames.load() << " frames of silence";
}
