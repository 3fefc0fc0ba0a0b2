#pragma once

// Checks one receiver's stream packet by packet: each packet well formed, each
// frame a frame of the soak signal, frames and sequence numbers in order.
// What this machine's stalls may cost is counted, not failed:
// - a sequence gap: packets lost after the plug-in sent them (a full kernel
//   receive buffer, or the relay's queue for a slow browser); the caller
//   compares the count with what the kernel or the relay says it dropped;
// - frames missing without a sequence gap: the plug-in's ring (85 ms) was full
//   because its network thread stalled. Accepted only when packets recently
//   arrived after a pause long enough for that (as the listener end-to-end
//   tests require); without such a pause it is a failure.

#include "Protocol.h"
#include "SoakSignal.h"

#include <cstring>
#include <string>

namespace soak
{

struct StreamFigures
{
    uint64_t packets = 0, samples = 0;
    uint64_t sequenceGapPackets = 0;               // lost after sending
    uint64_t ringDroppedFrames = 0, ringDrops = 0; // lost in the plug-in's ring
    double longestPauseMs = 0;
};

class StreamCheck
{
public:
    /** A pause between two packets' arrivals that can fill the ring. */
    static constexpr double ringFillingPauseSeconds = 0.060;
    /** How long after such a pause its dropped frames may show. */
    static constexpr double pauseMemorySeconds = 3.0;

    /** Checks one datagram or message that should be an audio packet,
        arrived at arrivalSeconds (any clock). Returns false with failure set
        when it is malformed, altered or out of order. */
    bool check (const uint8_t* data, size_t size, double arrivalSeconds)
    {
        if ((int) size != reruduz::audioPacketSize (2) || ! reruduz::isValidAudioPacket (data, (int) size))
            return fail ("a malformed audio packet of " + std::to_string (size) + " bytes");

        const auto header = reruduz::readPacketHeader (data);
        if (header.numChannels != 2)
            return fail ("a packet with " + std::to_string (header.numChannels) + " channels");

        noteArrival (arrivalSeconds);
        uint64_t missingPackets = 0;

        if (started)
        {
            const uint32_t step = header.sequenceNumber - lastSequence;
            if (step == 0 || step > (1u << 30))
                return fail ("sequence " + std::to_string (header.sequenceNumber) + " after " + std::to_string (lastSequence));
            if (header.frameCounter != lastFrameCounter + step * (uint32_t) reruduz::framesPerPacket)
                return fail ("frame counter " + std::to_string (header.frameCounter) + " does not follow " + std::to_string (lastFrameCounter));
            missingPackets = step - 1;
            figures.sequenceGapPackets += missingPackets;
        }

        for (int frame = 0; frame < reruduz::framesPerPacket; ++frame)
        {
            float left = 0, right = 0;
            std::memcpy (&left, data + reruduz::packetHeaderSize + frame * 8, 4);
            std::memcpy (&right, data + reruduz::packetHeaderSize + frame * 8 + 4, 4);

            uint32_t index = 0;
            if (! decodeFrame (left, right, index))
                return fail ("frame " + std::to_string (frame) + " of packet " + std::to_string (header.sequenceNumber)
                             + " is not a frame the host played (altered or swapped)");

            if (started)
            {
                const uint32_t lostWithPackets = frame == 0 ? (uint32_t) missingPackets * reruduz::framesPerPacket : 0;
                const uint32_t advance = framesBetween (nextIndex, index);
                if (advance < lostWithPackets || advance >= indexRange / 2)
                    return fail ("frame " + std::to_string (frame) + " of packet " + std::to_string (header.sequenceNumber)
                                 + " goes back in the signal");
                if (advance > lostWithPackets && ! noteRingDrop (advance - lostWithPackets, arrivalSeconds))
                    return fail (std::to_string (advance - lostWithPackets) + " frames missing in packet "
                                 + std::to_string (header.sequenceNumber) + " without a stall that could fill the ring");
            }
            started = true;
            nextIndex = (index + 1) % indexRange;
        }

        lastSequence = header.sequenceNumber;
        lastFrameCounter = header.frameCounter;
        ++figures.packets;
        figures.samples += (uint64_t) reruduz::framesPerPacket * 2;
        return true;
    }

    bool fail (const std::string& why)
    {
        if (failure.empty())
            failure = why;
        return false;
    }

    StreamFigures figures;
    std::string failure;

private:
    void noteArrival (double now)
    {
        if (hasArrival)
        {
            const double pause = now - lastArrival;
            if (pause * 1000.0 > figures.longestPauseMs)
                figures.longestPauseMs = pause * 1000.0;
            if (pause >= ringFillingPauseSeconds)
            {
                lastLongPauseEnd = now;
                hasLongPause = true;
            }
        }
        hasArrival = true;
        lastArrival = now;
    }

    bool noteRingDrop (uint32_t frames, double now)
    {
        figures.ringDroppedFrames += frames;
        ++figures.ringDrops;
        return hasLongPause && now - lastLongPauseEnd <= pauseMemorySeconds;
    }

    bool started = false, hasArrival = false, hasLongPause = false;
    uint32_t lastSequence = 0, lastFrameCounter = 0, nextIndex = 0;
    double lastArrival = 0, lastLongPauseEnd = 0;
};

} // namespace soak
