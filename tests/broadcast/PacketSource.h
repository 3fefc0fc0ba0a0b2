#pragma once

#include "TestSignal.h"

#include "Protocol.h"

#include <cstring>
#include <memory>
#include <string>

namespace reruduz::broadcast::testing
{

/** The plug-in's packets of a signal, numbered from 0. */
class PacketSource
{
public:
    PacketSource (double rate, int numChannels, double seconds)
        : channels (numChannels), signal (testSignal (rate, numChannels, seconds))
    {
    }

    size_t packetCount() const { return signal.size() / (size_t) channels / reruduz::framesPerPacket; }

    std::shared_ptr<const std::string> packet (uint32_t index) const
    {
        const auto frames = reruduz::framesPerPacket;
        std::string bytes ((size_t) reruduz::packetHeaderSize + (size_t) (frames * channels) * 4, '\0');
        reruduz::PacketHeader header;
        header.sequenceNumber = index;
        header.frameCounter = index * (uint32_t) frames;
        header.framesPerPacket = (uint16_t) frames;
        header.numChannels = (uint8_t) channels;
        header.isFirstPacket = index == 0 ? 1 : 0;
        reruduz::writePacketHeader (reinterpret_cast<uint8_t*> (bytes.data()), header);
        std::memcpy (bytes.data() + reruduz::packetHeaderSize, signal.data() + (size_t) (index * frames * channels),
                     (size_t) (frames * channels) * 4);
        return std::make_shared<const std::string> (std::move (bytes));
    }

    const int channels;
    const std::vector<float> signal;
};

} // namespace reruduz::broadcast::testing
