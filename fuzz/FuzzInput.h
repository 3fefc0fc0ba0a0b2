#pragma once

// Splits a fuzzer's input into a sequence of datagrams (or messages): each
// one a length byte pair, then that many bytes. Audio-sized datagrams are
// made from short inputs too: a length's top bit asks for the exact length
// of an audio packet of n channels, padded from the input.

#include "Protocol.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

class FuzzInput
{
public:
    FuzzInput (const uint8_t* d, size_t s) : data (d), size (s) {}

    bool empty() const { return position >= size; }

    uint8_t byte() { return position < size ? data[position++] : 0; }

    std::vector<uint8_t> datagram()
    {
        const int first = byte(), second = byte();
        size_t length = 0;
        if ((first & 0x80) != 0)
            length = (size_t) reruduz::audioPacketSize (reruduz::clampChannelCount (second));
        else
            length = (size_t) (((first & 0x7f) << 8) | second) % 2048;

        std::vector<uint8_t> bytes (length, 0);
        const size_t available = std::min (length, size - position);
        if (available > 0)
            std::memcpy (bytes.data(), data + position, available);
        position += available;

        // An audio-sized datagram gets a well-formed header now and then,
        // so that the stream logic is reached, not only the classifier.
        if ((first & 0x40) != 0 && length >= (size_t) reruduz::packetHeaderSize && (first & 0x80) != 0)
        {
            reruduz::PacketHeader header;
            std::memcpy (&header.sequenceNumber, bytes.data(), 4);
            std::memcpy (&header.frameCounter, bytes.data() + 4, 4);
            header.framesPerPacket = (uint16_t) reruduz::framesPerPacket;
            header.numChannels = (uint8_t) reruduz::clampChannelCount (second);
            header.isFirstPacket = header.sequenceNumber == 0 ? 1 : 0;
            reruduz::writePacketHeader (bytes.data(), header);
        }
        return bytes;
    }

    std::string text()
    {
        const auto bytes = datagram();
        return { bytes.begin(), bytes.end() };
    }

private:
    const uint8_t* data;
    size_t size;
    size_t position = 0;
};
