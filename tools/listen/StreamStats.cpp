/*
 * Tracks one received audio stream from its packet headers. Each packet is sorted into one kind: a
 * new stream, another channel count, a duplicate, late, next in order, or after a gap. It also
 * counts packets received, lost and late. Packets that move the stream forward feed timing too.
 * The sample position implied by sequence numbers is set against arrival times to measure the rate
 * in windows, the longest gap and a smoothed jitter. The rate estimate is the median of recent
 * windows, and can be snapped to a common rate.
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

    // The first packet of the run fixes the channel count; a later first-packet restart keeps it,
    // so packets with any other count are only counted.
    if (channels == 0)
    {
        channels = header.numChannels;
        firstSequence = header.sequenceNumber;
        startStream (header, arrivalSeconds);
        return { Verdict::newStream, 0 };
    }

    if (header.numChannels != channels)
    {
        ++otherChannelPackets;
        return { Verdict::otherChannels, 0 };
    }

    const auto sequence = header.sequenceNumber;

    // A duplicate is caught only while its slot in the seen ring still holds it; a slot is
    // overwritten by the sequence seenWindow numbers later.
    if (wasSeen (sequence))
    {
        ++duplicates;
        return { Verdict::duplicate, 0 };
    }

    // The plug-in was prepared again: a new stream from sequence 0.
    if (header.isFirstPacket != 0 && sequence == 0)
    {
        startStream (header, arrivalSeconds);
        return { Verdict::newStream, 0 };
    }

    // The unsigned difference survives wrap-around: with expected 0xFFFFFFFF and sequence 2, ahead
    // is 3. With expected 10 and sequence 13, ahead is also 3: three packets are counted lost, and
    // position moves on by four packets' frames.
    const auto ahead = (int32_t) (sequence - expected);

    // A late packet was counted lost when the gap opened, so the loss count is taken back by one,
    // never below zero. Timing and position are left alone.
    if (ahead < 0)
    {
        ++late;
        lost = juce::jmax ((juce::int64) 0, lost - 1);
        markSeen (sequence);
        return { Verdict::late, 0 };
    }

    markSeen (sequence);
    ++received;
    lost += ahead;
    position += (juce::int64) (ahead + 1) * framesPerPacket;
    expected = sequence + 1;
    lastSequence = sequence;
    addTiming (arrivalSeconds);

    if (ahead == 0)
        return { Verdict::next, 0 };

    return { Verdict::afterGap, (uint32_t) ahead };
}

void StreamStats::startStream (const PacketHeader& header, double arrivalSeconds)
{
    ++streamStarts;
    ++received;
    seenValid.fill (false);
    markSeen (header.sequenceNumber);
    expected = header.sequenceNumber + 1;
    lastSequence = header.sequenceNumber;

    // Timing restarts with the stream.
    position = framesPerPacket;
    // Arrival times are measured from this stream's first packet.
    firstArrival = arrivalSeconds;
    lastT = windowStartT = 0;
    windowStartPosition = position;
    timing = false;
    windowRates.clear();
    haveTransit = false;
    addTiming (arrivalSeconds);
}

void StreamStats::addTiming (double arrivalSeconds)
{
    const double t = arrivalSeconds - firstArrival;
    const double p = (double) position;
    // The gap is skipped for a stream's first packet, which has no packet before it.
    if (timing)
        longestGapSeconds = juce::jmax (longestGapSeconds, t - lastT);
    timing = true;
    lastT = t;

    // Each window that has lasted rateWindowSeconds yields frames per second over that window.
    // Only the newest maxRateWindows are kept.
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

    // Transit is the arrival time minus the time this position would reach at the measured rate.
    // Its change from packet to packet is averaged with a gain of 1/16 into jitterSeconds.
    const double transit = t - p / rate;
    if (haveTransit)
        jitterSeconds += (std::abs (transit - lastTransit) - jitterSeconds) / 16.0;
    lastTransit = transit;
    haveTransit = true;
}

double StreamStats::getEstimatedRate() const noexcept
{
    // The median needs at least two windows, so a short stream has no estimate, which reads as 0.
    if (windowRates.size() < 2)
        return 0;

    auto sorted = windowRates;
    std::sort (sorted.begin(), sorted.end());
    const auto middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : 0.5 * (sorted[middle - 1] + sorted[middle]);
}

double StreamStats::getSnappedRate() const noexcept
{
    const double estimate = getEstimatedRate();
    if (estimate <= 0)
        return 0;

    // The nearest common rate is chosen by ratio, not difference. It is used if within 5%: an
    // estimate of 47950 beside a common 48000 gives 48000/47950 − 1 ≈ 0.001. Otherwise the rounded
    // estimate is returned.
    double best = commonRates[0];
    for (auto rate : commonRates)
        if (std::abs (std::log (rate / estimate)) < std::abs (std::log (best / estimate)))
            best = rate;

    return std::abs (best / estimate - 1.0) <= 0.05 ? best : std::round (estimate);
}

bool StreamStats::wasSeen (uint32_t sequence) const noexcept
{
    const auto slot = sequence % seenWindow;
    return seenValid[slot] && seenSequence[slot] == sequence;
}

void StreamStats::markSeen (uint32_t sequence) noexcept
{
    const auto slot = sequence % seenWindow;
    seenSequence[slot] = sequence;
    seenValid[slot] = true;
}

} // namespace reruduz::listen
