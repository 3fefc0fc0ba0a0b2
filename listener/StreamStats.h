#pragma once

#include "Protocol.h"

#include <array>
#include <vector>
#include <cstdint>

namespace reruduz::listen
{

/** Follows one audio stream as a listener receives it: order, losses,
    duplicates, arrival jitter, and the sample rate, which no datagram
    carries and which is therefore estimated from the arrival rate. */
class StreamStats
{
public:
    enum class Verdict
    {
        next,         // the packet after the last one: record it
        afterGap,     // packets are missing before it: record silence, then it
        newStream,    // the plug-in started a new stream (prepared again): record it
        duplicate,    // seen before: skip
        late,         // arrived after its gap was passed: skip (the gap stays silent)
        otherChannels // a stray packet with another channel count: skip
    };

    /** A repeat or late copy trails the packets after it by milliseconds on a
        local network. A packet numbered below packets taken longer ago than
        this belongs to a new stream whose first packet was missed. */
    static constexpr double staleSeconds = 1.0;

    /** Packets in sequence with a new channel count that make a new stream
        when its first packet was missed (one stray packet never does). */
    static constexpr int channelChangePackets = 8;

    struct Result
    {
        Verdict verdict = Verdict::next;
        uint32_t missingPackets = 0; // with afterGap
    };

    /** A well-formed audio packet that arrived at the given time. */
    Result addAudioPacket (const PacketHeader& header, double arrivalSeconds);

    void addMalformed() noexcept { ++malformed; }
    void addForeign() noexcept { ++foreign; }

    /** Uses this rate instead of the estimate (for jitter and the summary). */
    void setKnownRate (double rate) noexcept { knownRate = rate; }

    /** Frames per second from the arrival times, 0 until half a second of
        stream: the median of the rates seen in quarter-second windows, so a
        stall of the sender or the network (and the burst after it) moves it
        little. */
    double getEstimatedRate() const noexcept;

    /** The estimate snapped to the nearest common rate when within 5 %. */
    double getSnappedRate() const noexcept;

    /** The known rate if given, else the snapped estimate (0 if none yet). */
    double getRate() const noexcept { return knownRate > 0 ? knownRate : getSnappedRate(); }

    /** Smoothed inter-arrival jitter in milliseconds (as RTP computes it). */
    double getJitterMs() const noexcept { return jitterSeconds * 1000.0; }

    int getChannels() const noexcept { return channels; }

    /** The longest time between two packets taken into the stream. */
    double getLongestGapMs() const noexcept { return longestGapSeconds * 1000.0; }

    // Counters
    juce::int64 received = 0; // packets taken into the stream
    juce::int64 lost = 0;     // missing sequence numbers (late arrivals taken back)
    juce::int64 duplicates = 0;
    juce::int64 late = 0;
    juce::int64 malformed = 0; // datagrams that were neither control text nor audio
    juce::int64 foreign = 0;   // datagrams from another address than the plug-in
    juce::int64 otherChannelPackets = 0;
    juce::int64 firstPacketFlags = 0;
    juce::int64 streamStarts = 0;
    uint32_t firstSequence = 0;
    uint32_t lastSequence = 0;

    static constexpr double commonRates[] { 44100, 48000, 88200, 96000, 176400, 192000 };

private:
    bool startsNewStream (const PacketHeader& header, double arrivalSeconds) noexcept;
    int extendOtherChannelRun (const PacketHeader& header) noexcept;
    bool wasSeen (uint32_t sequence) const noexcept;
    void markSeen (uint32_t sequence, double arrivalSeconds) noexcept;
    void startStream (const PacketHeader& header, double arrivalSeconds);
    void addTiming (double arrivalSeconds);

    int channels = 0;
    uint32_t expected = 0;
    juce::int64 position = 0; // frames since the stream began, unwrapped

    // Arrival time (relative to the stream's first packet) and position at the
    // start of the current rate window, and the rates of the latest windows.
    double firstArrival = 0, lastT = 0, windowStartT = 0;
    juce::int64 windowStartPosition = 0;
    bool timing = false;
    static constexpr double rateWindowSeconds = 0.25;
    static constexpr int maxRateWindows = 240;
    std::vector<double> windowRates;

    double knownRate = 0;
    double lastTransit = 0;
    bool haveTransit = false;
    double jitterSeconds = 0;
    double longestGapSeconds = 0;

    // Packets in sequence with another channel count, since the last one
    // with the stream's count.
    int otherRunChannels = 0, otherRunLength = 0;
    uint32_t otherRunNext = 0;

    static constexpr int seenWindow = 4096;
    std::array<uint32_t, seenWindow> seenSequence {};
    std::array<double, seenWindow> seenArrival {};
    std::array<bool, seenWindow> seenValid {};
};

} // namespace reruduz::listen
