/*
 * Encodes and decodes every datagram exchanged with listeners: their control texts, the texts sent
 * back, and the 12-byte little-endian audio header. parseInboundDatagram turns a listener's bytes
 * into an action for the client table. classifyDatagram and datagramText recognise what the
 * plug-in itself sent. Every function takes raw bytes with a length and touches no socket;
 * readPacketHeader and writePacketHeader assume twelve bytes are there.
 */
#include "Protocol.h"

#include "ListenerName.h"

#include <cstring>

namespace reruduz
{

InboundAction parseInboundDatagram (const void* data, int numBytes, const juce::String& senderAddress, int senderPort)
{
    // Null data, no bytes or port 0 all give Kind::ignore with an empty name.
    if (data == nullptr || numBytes <= 0 || senderPort <= 0)
        return {};

    const auto* bytes = static_cast<const uint8_t*> (data);
    // Bytes past the 255th are never looked at, even if the caller read more.
    const int length = juce::jmin (numBytes, maxControlDatagramSize);

    // The text runs up to the first zero byte.
    int textLength = 0;
    // For "bye\0junk", textLength is 3, so the bytes after the zero play no part in matching.
    while (textLength < length && bytes[textLength] != 0)
        ++textLength;

    // Compares only within the text part; a prefix longer than the text never matches.
    const auto textIs = [&] (const char* prefix, int prefixLength) {
        return textLength >= prefixLength && std::memcmp (bytes, prefix, (size_t) prefixLength) == 0;
    };

    // Exact match only: "byes" falls through and registers under the address.
    if (textLength == (int) std::strlen (byeText) && textIs (byeText, textLength))
        return { InboundAction::Kind::remove, {} };

    // A datagram that starts with a zero byte still registers, like any other text.
    if (textIs (helloPrefix, helloPrefixLength))
    {
        // A text that fills the read limit may have lost the end of its last character.
        const bool mayBeCut = textLength == maxControlDatagramSize;
        // The name is the text after "hello:"; for "hello:X" that is one byte.
        return { InboundAction::Kind::registerClient,
                 decodeListenerName (bytes + helloPrefixLength, textLength - helloPrefixLength, mayBeCut) };
    }

    // Any other text registers under the sender's dotted-quad address.
    return { InboundAction::Kind::registerClient, senderAddress };
}

static juce::MemoryBlock utf8Bytes (const juce::String& text)
{
    // The length is the UTF-8 byte count, so no terminator is sent.
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}

juce::MemoryBlock makeNameReply (const juce::String& computerName) { return utf8Bytes (nameReplyPrefix + computerName); }
juce::MemoryBlock makeMetaText (const juce::String& regionName) { return utf8Bytes (metaPrefix + regionName); }

void writePacketHeader (uint8_t* dest, const PacketHeader& header) noexcept
{
    // Least significant byte first: 0x01020304 is written as 04 03 02 01.
    const auto put32 = [] (uint8_t* p, uint32_t v) {
        p[0] = (uint8_t) v;
        p[1] = (uint8_t) (v >> 8);
        p[2] = (uint8_t) (v >> 16);
        p[3] = (uint8_t) (v >> 24);
    };

    put32 (dest, header.sequenceNumber);
    put32 (dest + 4, header.frameCounter);
    dest[8] = (uint8_t) header.framesPerPacket;
    dest[9] = (uint8_t) (header.framesPerPacket >> 8);
    dest[10] = header.numChannels;
    dest[11] = header.isFirstPacket;
}

PacketHeader readPacketHeader (const uint8_t* src) noexcept
{
    const auto get32 = [] (const uint8_t* p) {
        return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
    };

    PacketHeader header;
    header.sequenceNumber = get32 (src);
    header.frameCounter = get32 (src + 4);
    // Low byte first, matching writePacketHeader: bytes 80 00 give 128.
    header.framesPerPacket = (uint16_t) (src[8] | (src[9] << 8));
    header.numChannels = src[10];
    header.isFirstPacket = src[11];
    return header;
}

bool isValidAudioPacket (const uint8_t* data, int numBytes) noexcept
{
    if (data == nullptr || numBytes < packetHeaderSize)
        return false;

    const auto header = readPacketHeader (data);

    // For stereo, numBytes must be 12 + 128 × 2 × 4 = 1036. Sequence 0 requires flag 1, and any
    // other sequence requires flag 0.
    return header.framesPerPacket == framesPerPacket
        && header.numChannels >= minChannels
        && numBytes == audioPacketSize (header.numChannels)
        && header.isFirstPacket == (header.sequenceNumber == 0 ? 1 : 0);
}

static bool startsWith (const uint8_t* data, int numBytes, const char* prefix, int prefixLength) noexcept
{
    return numBytes >= prefixLength && std::memcmp (data, prefix, (size_t) prefixLength) == 0;
}

DatagramKind classifyDatagram (const uint8_t* data, int numBytes) noexcept
{
    if (data == nullptr || numBytes <= 0)
        return DatagramKind::other;

    if (isValidAudioPacket (data, numBytes))
        return DatagramKind::audio;

    // "PING" must be the whole datagram; "PINGx" is other.
    if (numBytes == pingTextLength && startsWith (data, numBytes, pingText, pingTextLength))
        return DatagramKind::ping;

    if (startsWith (data, numBytes, nameReplyPrefix, nameReplyPrefixLength))
        return DatagramKind::nameReply;

    // Four bytes of "META" alone count as meta with an empty region name.
    if (startsWith (data, numBytes, metaPrefix, metaPrefixLength))
        return DatagramKind::meta;

    return DatagramKind::other;
}

juce::String datagramText (const uint8_t* data, int numBytes, DatagramKind kind)
{
    // Only the two text kinds have a prefix; every other kind gives -1 and so an empty string.
    const int prefixLength = kind == DatagramKind::nameReply ? nameReplyPrefixLength
                           : kind == DatagramKind::meta      ? metaPrefixLength
                                                             : -1;

    if (data == nullptr || prefixLength < 0 || numBytes < prefixLength)
        return {};

    // A "NAME:" datagram of exactly five bytes yields an empty string.
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (data) + prefixLength, numBytes - prefixLength);
}

} // namespace reruduz
