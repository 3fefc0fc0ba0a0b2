/*
 * Tests for StreamStats that feed packet headers, each with an arrival time, into addAudioPacket
 * and check the verdict returned for every packet. They then read the public counters, the channel
 * count and the rate estimate. The parameterised tables hold each arrival order next to its
 * expected verdicts, index for index, with the totals expected at the end. Where a case gives no
 * arrival times, packets come one millisecond apart. A few cases give times spread over seconds to
 * separate a stream restart from a repeated packet.
 */
#include "StreamStats.h"

#include <gtest/gtest.h>

using namespace reruduz;
using namespace reruduz::listen;
using Verdict = StreamStats::Verdict;

namespace
{
// Fills the header fields in declared order: the sequence, the sequence times 128 in wrapping
// uint32 arithmetic, 128, the channel count and a flag that is 1 only for sequence 0. For example,
// header (3) gives { 3, 384, 128, 2, 0 }.
PacketHeader header (uint32_t sequence, int channels = 2)
{
    return { sequence, sequence * 128u, 128, (uint8_t) channels, (uint8_t) (sequence == 0 ? 1 : 0) };
}
} // namespace

// Arrivals, verdicts and any arrivalSeconds are read by the same index, so each must have at least
// as many entries as arrivals.
struct OrderCase
{
    const char* label;
    std::vector<uint32_t> arrivals;
    std::vector<Verdict> verdicts;
    juce::int64 received, lost, duplicates, late;
    std::vector<double> arrivalSeconds {}; // default: one millisecond apart
};

// Makes gtest print the label of a failing case rather than the struct's bytes.
void PrintTo (const OrderCase& c, std::ostream* os) { *os << c.label; }

class StreamOrder : public ::testing::TestWithParam<OrderCase>
{};

TEST_P (StreamOrder, CountsWhatArrivedAndWhatDidNot)
{
    const auto& c = GetParam();
    StreamStats stats;
    for (size_t i = 0; i < c.arrivals.size(); ++i)
    {
        // Without given times, arrival i comes at i milliseconds, so the fourth packet arrives at
        // 0.003 s.
        const auto arrival = c.arrivalSeconds.empty() ? 0.001 * (double) i : c.arrivalSeconds[i];
        EXPECT_EQ (stats.addAudioPacket (header (c.arrivals[i]), arrival).verdict, c.verdicts[i])
            << c.label << ", arrival " << i;
    }

    EXPECT_EQ (stats.received, c.received) << c.label;
    EXPECT_EQ (stats.lost, c.lost) << c.label;
    EXPECT_EQ (stats.duplicates, c.duplicates) << c.label;
    EXPECT_EQ (stats.late, c.late) << c.label;
}

// The index-based name generator is needed because gtest test names allow no spaces or commas,
// which the labels have. In "gap", 4 after 1 skips 2 and 3, so lost is 2. In "reordered", 1
// arrives after 2 and counts as late, and lost ends at 0. In "wraps", 0 after 0xFFFFFFFF starts a
// new stream rather than counting as next. Sequence 1 again after 2 s restarts the stream, while 1
// again after 0.5 s is a duplicate.
INSTANTIATE_TEST_SUITE_P (Cases, StreamOrder, ::testing::Values (
    OrderCase { "in order", { 0, 1, 2, 3 }, { Verdict::newStream, Verdict::next, Verdict::next, Verdict::next }, 4, 0, 0, 0 },
    OrderCase { "joined late", { 500, 501 }, { Verdict::newStream, Verdict::next }, 2, 0, 0, 0 },
    OrderCase { "gap", { 0, 1, 4, 5 }, { Verdict::newStream, Verdict::next, Verdict::afterGap, Verdict::next }, 4, 2, 0, 0 },
    OrderCase { "duplicate", { 0, 1, 1, 2 }, { Verdict::newStream, Verdict::next, Verdict::duplicate, Verdict::next }, 3, 0, 1, 0 },
    OrderCase { "reordered", { 0, 2, 1, 3 }, { Verdict::newStream, Verdict::afterGap, Verdict::late, Verdict::next }, 3, 0, 0, 1 },
    OrderCase { "wraps", { 0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1 }, { Verdict::newStream, Verdict::next, Verdict::newStream, Verdict::next }, 4, 0, 0, 0 },
    OrderCase { "new stream after a restart", { 7, 8, 0, 1 }, { Verdict::newStream, Verdict::next, Verdict::newStream, Verdict::next }, 4, 0, 0, 0 },
    OrderCase { "restart from packet 0 again", { 0, 1, 2, 3, 0, 1, 2, 3, 4, 5 },
                { Verdict::newStream, Verdict::next, Verdict::next, Verdict::next,
                  Verdict::newStream, Verdict::next, Verdict::next, Verdict::next, Verdict::next, Verdict::next }, 10, 0, 0, 0 },
    OrderCase { "packet 0 repeated at once", { 0, 0, 1 }, { Verdict::newStream, Verdict::duplicate, Verdict::next }, 2, 0, 1, 0 },
    OrderCase { "restart, packet 0 missed, back beyond the repeat window", { 9000, 9001, 1, 2 },
                { Verdict::newStream, Verdict::next, Verdict::newStream, Verdict::next }, 4, 0, 0, 0 },
    OrderCase { "restart, packet 0 missed, numbers taken long ago", { 0, 1, 2, 3, 1, 2, 3 },
                { Verdict::newStream, Verdict::next, Verdict::next, Verdict::next, Verdict::newStream, Verdict::next, Verdict::next },
                7, 0, 0, 0, { 0, 0.003, 0.006, 0.009, 2.0, 2.003, 2.006 } },
    OrderCase { "restart, packet 0 missed, below where a late join began", { 500, 501, 502, 3, 4 },
                { Verdict::newStream, Verdict::next, Verdict::next, Verdict::newStream, Verdict::next },
                5, 0, 0, 0, { 0, 0.003, 0.006, 1.5, 1.503 } },
    OrderCase { "repeat and late packet within a second", { 0, 1, 3, 1, 2 },
                { Verdict::newStream, Verdict::next, Verdict::afterGap, Verdict::duplicate, Verdict::late },
                3, 0, 1, 1, { 0, 0.003, 0.009, 0.5, 0.9 } }),
    [] (const auto& param) { return "case" + std::to_string (param.index); });

// The mono packet with sequence 1 does not advance the sequence, so the stereo packet 1 that
// follows still counts as next. The channel count stays 2.
TEST (StreamStats, OtherChannelCountsAreSkipped)
{
    StreamStats stats;
    stats.addAudioPacket (header (0, 2), 0);
    EXPECT_EQ (stats.addAudioPacket (header (1, 1), 0.01).verdict, Verdict::otherChannels);
    EXPECT_EQ (stats.addAudioPacket (header (1, 2), 0.02).verdict, Verdict::next);
    EXPECT_EQ (stats.otherChannelPackets, 1);
    EXPECT_EQ (stats.getChannels(), 2);
}

// Each arrival pairs a sequence number with a channel count, and verdicts are matched to arrivals
// by index.
struct ChannelChangeCase
{
    const char* label;
    std::vector<std::pair<uint32_t, int>> arrivals; // sequence, channels
    std::vector<Verdict> verdicts;
    int channelsAfter;
    juce::int64 otherChannelPackets, streams;
};

void PrintTo (const ChannelChangeCase& c, std::ostream* os) { *os << c.label; }

class ChannelChange : public ::testing::TestWithParam<ChannelChangeCase>
{};

// Arrivals come 3 ms apart, so every case falls well within a second.
TEST_P (ChannelChange, FollowsAStreamWithANewChannelCountButNoStrayPacket)
{
    const auto& c = GetParam();
    StreamStats stats;
    for (size_t i = 0; i < c.arrivals.size(); ++i)
        EXPECT_EQ (stats.addAudioPacket (header (c.arrivals[i].first, c.arrivals[i].second), 0.003 * (double) i).verdict,
                   c.verdicts[i])
            << c.label << ", arrival " << i;

    EXPECT_EQ (stats.getChannels(), c.channelsAfter) << c.label;
    EXPECT_EQ (stats.otherChannelPackets, c.otherChannelPackets) << c.label;
    EXPECT_EQ (stats.streamStarts, c.streams) << c.label;
}

namespace
{
// Short alias that keeps the verdict tables readable.
const auto other = Verdict::otherChannels;
}

// The tables expect an in-order run with the new count that starts at packet 0 to take over at
// once. Without packet 0, seven packets (1 to 7) are skipped and the eighth starts the new stream.
// Mono packets arriving out of order are all skipped, even after nine of them.
INSTANTIATE_TEST_SUITE_P (Cases, ChannelChange, ::testing::Values (
    ChannelChangeCase { "stray packets with another count", { { 0, 2 }, { 1, 2 }, { 9, 1 }, { 2, 2 }, { 10, 1 }, { 3, 2 } },
                  { Verdict::newStream, Verdict::next, other, Verdict::next, other, Verdict::next }, 2, 2, 1 },
    ChannelChangeCase { "stereo to mono from packet 0", { { 0, 2 }, { 1, 2 }, { 0, 1 }, { 1, 1 } },
                  { Verdict::newStream, Verdict::next, Verdict::newStream, Verdict::next }, 1, 0, 2 },
    ChannelChangeCase { "mono to stereo with packet 0 missed",
                  { { 40, 1 }, { 41, 1 }, { 1, 2 }, { 2, 2 }, { 3, 2 }, { 4, 2 }, { 5, 2 }, { 6, 2 }, { 7, 2 }, { 8, 2 }, { 9, 2 } },
                  { Verdict::newStream, Verdict::next, other, other, other, other, other, other, other, Verdict::newStream, Verdict::next },
                  2, 7, 2 },
    ChannelChangeCase { "another count out of sequence never takes over",
                  { { 0, 2 }, { 5, 1 }, { 3, 1 }, { 9, 1 }, { 2, 1 }, { 7, 1 }, { 1, 1 }, { 8, 1 }, { 4, 1 }, { 6, 1 } },
                  { Verdict::newStream, other, other, other, other, other, other, other, other, other }, 2, 9, 1 }),
    [] (const auto& param) { return "case" + std::to_string (param.index); });

// From 10 to 15, packets 11 to 14 are missing, so missingPackets is 4.
TEST (StreamStats, GapSizeIsReported)
{
    StreamStats stats;
    stats.addAudioPacket (header (10), 0);
    const auto result = stats.addAudioPacket (header (15), 0.01);
    EXPECT_EQ (result.verdict, Verdict::afterGap);
    EXPECT_EQ (result.missingPackets, 4u);
}

class RateEstimate : public ::testing::TestWithParam<double>
{};

TEST_P (RateEstimate, SnapsArrivalRateToTheStreamsRate)
{
    // Two seconds of packets arriving at the stream's pace, with +-2 ms of
    // arrival jitter and a 0.3 % clock difference.
    const double rate = GetParam();
    StreamStats stats;
    juce::Random random (3);
    // Each packet carries 128 frames, so at 48000 Hz running 0.3 % fast, packets are about 2.66 ms
    // apart. That gives about 752 packets in two seconds. The Random seed keeps the jitter the
    // same on every run.
    const double packetSeconds = 128.0 / (rate * 1.003);
    for (uint32_t i = 0; i * packetSeconds < 2.0; ++i)
        stats.addAudioPacket (header (i), i * packetSeconds + (random.nextDouble() - 0.5) * 0.004);

    // The raw estimate must track the faster clock within 1 %, while the snapped rate must equal
    // the nominal rate exactly.
    EXPECT_NEAR (stats.getEstimatedRate(), rate * 1.003, rate * 0.01);
    EXPECT_EQ (stats.getSnappedRate(), rate);
    EXPECT_LT (stats.getJitterMs(), 5.0);
}

INSTANTIATE_TEST_SUITE_P (CommonRates, RateEstimate, ::testing::Values (44100.0, 48000.0, 96000.0, 192000.0));

// Ten packets about 2.67 ms apart cover only 24 ms, so no rate is estimated. A rate given with
// setKnownRate is then what getRate returns.
TEST (StreamStats, NoEstimateBeforeHalfASecond)
{
    StreamStats stats;
    for (uint32_t i = 0; i < 10; ++i)
        stats.addAudioPacket (header (i), i * 0.00267);
    EXPECT_EQ (stats.getEstimatedRate(), 0.0);
    stats.setKnownRate (44100);
    EXPECT_EQ (stats.getRate(), 44100.0);
}
