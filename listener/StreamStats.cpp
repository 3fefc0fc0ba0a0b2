/*
 * Classifies each audio packet against the current stream by its sequence number and channel
 * count, keeps the loss, duplicate and late counts, and times arrivals to estimate the sample rate
 * and jitter. A ring of seenWindow slots holds recent sequence numbers with their arrival times.
 * It serves both duplicate detection and the choice of whether a number that jumps back starts a
 * new stream. startStream resets the ring and the timing. addTiming runs for each in-order packet
 * and builds per-window rates, and getEstimatedRate returns their median.
 */
#include "StreamStats.h"

#include <algorithm>
#include <cmath>

namespace reruduz::listen
{

StreamStats::Result StreamStats::addAudioPacket (const PacketHeader& header, double arrivalSeconds)
{
    if (header.isFirstPacket != 0)
        ++firstPacketFlags;

    // channels is 0 only before the first stream, so firstSequence records the session's first
    // packet.
    if (channels == 0)
        firstSequence = header.sequenceNumber;

    if (channels == 0 || startsNewStream (header, arrivalSeconds))
    {
        startStream (header, arrivalSeconds);
        return { Verdict::newStream, 0 };
    }

    // A packet with another layout whose run is still shorter than channelChangePackets is counted
    // and dropped.
    if (header.numChannels != channels)
    {
        ++otherChannelPackets;
        return { Verdict::otherChannels, 0 };
    }

    // A packet in the current layout breaks any run of the other layout.
    otherRunLength = 0;
    const auto sequence = header.sequenceNumber;
    // The signed difference handles wraparound: with 5 expected, 3 gives -2; with 0xFFFFFFFF
    // expected, 0 gives 1.
    const auto ahead = (int32_t) (sequence - expected);

    if (ahead < 0)
    {
        if (wasSeen (sequence))
        {
            ++duplicates;
            return { Verdict::duplicate, 0 };
        }

        ++late;
        // Its skip had counted it lost, so the count goes back down, never below 0.
        lost = juce::jmax ((juce::int64) 0, lost - 1);
        markSeen (sequence, arrivalSeconds);
        return { Verdict::late, 0 };
    }

    markSeen (sequence, arrivalSeconds);
    ++received;
    lost += ahead;
    // Skipped packets still move position, e.g. ahead 2 adds 3 packets' frames, so timing follows
    // stream time.
    position += ((juce::int64) ahead + 1) * framesPerPacket; // ahead may be up to 2^31 - 1
    expected = sequence + 1;
    lastSequence = sequence;
    addTiming (arrivalSeconds);

    if (ahead == 0)
        return { Verdict::next, 0 };

    return { Verdict::afterGap, (uint32_t) ahead };
}

// The plug-in numbers every stream from 0, flagged as the first packet. When
// that packet is missed, the numbers jump back instead, or the channel count
// changes for good.
bool StreamStats::startsNewStream (const PacketHeader& header, double arrivalSeconds) noexcept
{
    // A different channel count starts a stream if the packet is flagged first, or once a run of
    // consecutive numbers in that layout reaches channelChangePackets.
    if (header.numChannels != channels)
        return header.isFirstPacket != 0 || extendOtherChannelRun (header) >= channelChangePackets;

    // Packet 0 again, unless it repeats the only packet taken so far.
    if (header.isFirstPacket != 0)
        return ! (expected == 1 && wasSeen (0));

    const auto sequence = header.sequenceNumber;
    const auto ahead = (int32_t) (sequence - expected);

    // At or past the expected number: the same stream.
    if (ahead >= 0)
        return false;

    // Further back than repeats are remembered: no copy of this stream.
    if (ahead < -seenWindow)
        return true;

    // A repeat comes soon after the packet itself, a late packet soon after
    // the ones numbered after it; much later, the numbers start over.
    for (auto next = sequence; next != expected; ++next)
        if (wasSeen (next))
            return arrivalSeconds - seenArrival[next % seenWindow] > staleSeconds;

    // No later packet of this stream is remembered, so this one counts as late rather than as a
    // restart.
    return false;
}

int StreamStats::extendOtherChannelRun (const PacketHeader& header) noexcept
{
    // The run grows only with the same layout and the next consecutive number; anything else
    // starts a run of 1.
    const bool continues = otherRunLength > 0 && header.numChannels == otherRunChannels
                        && header.sequenceNumber == otherRunNext;
    otherRunLength = continues ? otherRunLength + 1 : 1;
    otherRunChannels = header.numChannels;
    otherRunNext = header.sequenceNumber + 1;
    return otherRunLength;
}

void StreamStats::startStream (const PacketHeader& header, double arrivalSeconds)
{
    ++streamStarts;
    ++received;
    channels = header.numChannels;
    otherRunLength = 0;
    // Clearing the ring keeps the old stream's numbers from matching as duplicates.
    seenValid.fill (false);
    markSeen (header.sequenceNumber, arrivalSeconds);
    expected = header.sequenceNumber + 1;
    lastSequence = header.sequenceNumber;

    // Timing restarts with the stream.
    position = framesPerPacket;
    firstArrival = arrivalSeconds;
    lastT = windowStartT = 0;
    windowStartPosition = position;
    // With timing false, the first gap is not measured across the break between streams.
    timing = false;
    windowRates.clear();
    haveTransit = false;
    addTiming (arrivalSeconds);
}

void StreamStats::addTiming (double arrivalSeconds)
{
    const double t = arrivalSeconds - firstArrival;
    const double p = (double) position;
    if (timing)
        longestGapSeconds = juce::jmax (longestGapSeconds, t - lastT);
    timing = true;
    lastT = t;

    // Each rateWindowSeconds span yields frames per second, e.g. 96000 frames over 2 s gives
    // 48000. Only the newest maxRateWindows are kept.
    if (t - windowStartT >= rateWindowSeconds)
    {
        if (windowRates.size() == (size_t) maxRateWindows)
            windowRates.erase (windowRates.begin());
        windowRates.push_back ((double) (position - windowStartPosition) / (t - windowStartT));
        windowStartT = t;
        windowStartPosition = position;
    }

    const double rate = getRate();
    if (rate <= 0)
        return;

    // The transit is arrival time minus the stream time played so far; its changes are smoothed
    // into the jitter with a gain of 1/16.
    const double transit = t - p / rate;
    if (haveTransit)
        jitterSeconds += (std::abs (transit - lastTransit) - jitterSeconds) / 16.0;
    lastTransit = transit;
    haveTransit = true;
}

double StreamStats::getEstimatedRate() const noexcept
{
    if (windowRates.size() < 2)
        return 0;

    // A sorted copy keeps windowRates oldest first, as the erase in addTiming needs.
    auto sorted = windowRates;
    std::sort (sorted.begin(), sorted.end());
    const auto middle = sorted.size() / 2;
    // With fewer than 2 windows this returns 0 earlier; otherwise the median resists one window
    // skewed by a burst.
    return sorted.size() % 2 == 1 ? sorted[middle] : 0.5 * (sorted[middle - 1] + sorted[middle]);
}

double StreamStats::getSnappedRate() const noexcept
{
    const double estimate = getEstimatedRate();
    if (estimate <= 0)
        return 0;

    double best = commonRates[0];
    // Distance is compared as a log ratio, so it is relative and the same above and below the
    // estimate.
    for (auto rate : commonRates)
        if (std::abs (std::log (rate / estimate)) < std::abs (std::log (best / estimate)))
            best = rate;

    // Example: 47950 is about 0.1% from 48000, so 48000 is taken; an estimate more than 5% from
    // every common rate is only rounded.
    return std::abs (best / estimate - 1.0) <= 0.05 ? best : std::round (estimate);
}

bool StreamStats::wasSeen (uint32_t sequence) const noexcept
{
    // Numbers seenWindow apart share a slot, so the stored number must match as well.
    const auto slot = sequence % seenWindow;
    return seenValid[slot] && seenSequence[slot] == sequence;
}

void StreamStats::markSeen (uint32_t sequence, double arrivalSeconds) noexcept
{
    const auto slot = sequence % seenWindow;
    seenSequence[slot] = sequence;
    seenArrival[slot] = arrivalSeconds;
    seenValid[slot] = true;
}

} // namespace reruduz::listen
