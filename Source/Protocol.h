#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

/** The wire: every datagram exchanged with listeners, and the DNS-SD record.
    Pure functions only, so they can be tested and fuzzed without sockets. */
namespace reruduz
{

constexpr int listenPort = 17394;
constexpr int framesPerPacket = 128;
constexpr int packetHeaderSize = 12;
constexpr int maxControlDatagramSize = 255;
constexpr juce::int64 clientTimeoutMs = 5000;

/** Listeners served at once. A datagram from a new address while the table is
    full is ignored, so nobody on the network can make the plug-in allocate or
    stream without limit. */
constexpr int maxClients = 64;

/** The channel count travels in one header byte. */
constexpr int minChannels = 1;
constexpr int maxChannels = 255;

constexpr const char* serviceType = "_reruduz._udp";
constexpr const char* regionFileName = ".reruduz_region";

constexpr const char* helloPrefix = "hello:";
constexpr const char* byeText = "bye";
constexpr const char* nameReplyPrefix = "NAME:";
constexpr const char* pingText = "PING";
constexpr const char* metaPrefix = "META";

constexpr int helloPrefixLength = (int) std::char_traits<char>::length (helloPrefix);
constexpr int nameReplyPrefixLength = (int) std::char_traits<char>::length (nameReplyPrefix);
constexpr int pingTextLength = (int) std::char_traits<char>::length (pingText);
constexpr int metaPrefixLength = (int) std::char_traits<char>::length (metaPrefix);

/** Limits a requested channel count to what a packet header can carry. */
inline int clampChannelCount (int numChannels) { return juce::jlimit (minChannels, maxChannels, numChannels); }

/** Bytes of one audio packet for the given (already valid) channel count. */
inline int audioPacketSize (int numChannels) { return packetHeaderSize + framesPerPacket * numChannels * (int) sizeof (float); }

//==============================================================================
/** What one inbound datagram asks the plug-in to do. */
struct InboundAction
{
    enum class Kind
    {
        ignore,
        remove,
        registerClient
    };

    Kind kind = Kind::ignore;
    juce::String name; // display name, for registerClient
};

/** Decodes an inbound datagram: the bytes read (at most maxControlDatagramSize
    are looked at), the sender's dotted-quad address and port.

    Text runs up to the first zero byte. "bye" removes; "hello:" + name
    registers with the name decoded as decodeListenerName does; any other
    non-empty text registers under the address text. */
InboundAction parseInboundDatagram (const void* data, int numBytes, const juce::String& senderAddress, int senderPort);

/** The datagram texts the plug-in sends, as UTF-8 bytes without terminator. */
juce::MemoryBlock makeNameReply (const juce::String& computerName);
juce::MemoryBlock makeMetaText (const juce::String& regionName);

//==============================================================================
/** An audio packet: the 12-byte header, then framesPerPacket frames of
    interleaved 32-bit float samples (little-endian, channel 0 first).

     0               1               2               3
     0 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7
    +---------------------------------------------------------------+
    |              sequence number (uint32, little-endian)          |  0
    +---------------------------------------------------------------+
    |       frame counter: frames sent before this one (uint32)     |  4
    +-------------------------------+---------------+---------------+
    |  frames per packet (uint16)   | channels (u8) | first (u8)    |  8
    +-------------------------------+---------------+---------------+
    |      samples: frames x channels x float32 ...                    12

    "first" is 1 on the packet with sequence number 0 of a stream, else 0.
*/
struct PacketHeader
{
    uint32_t sequenceNumber = 0;
    uint32_t frameCounter = 0;
    uint16_t framesPerPacket = 0;
    uint8_t numChannels = 0;
    uint8_t isFirstPacket = 0;
};

/** Writes the 12-byte little-endian header at dest. */
void writePacketHeader (uint8_t* dest, const PacketHeader& header) noexcept;

/** Reads a header from the first 12 bytes of src. */
PacketHeader readPacketHeader (const uint8_t* src) noexcept;

/** True when a datagram of this length, starting with this header, is a
    well-formed audio packet: 128 frames, 1-255 channels, exact length,
    first-packet flag consistent with the sequence number. */
bool isValidAudioPacket (const uint8_t* data, int numBytes) noexcept;

//==============================================================================
/** What a datagram from the plug-in is. */
enum class DatagramKind
{
    nameReply, // "NAME:" + the computer's name
    ping,      // exactly "PING"
    meta,      // "META" + a region name (may be empty)
    audio,     // a well-formed audio packet (isValidAudioPacket)
    other      // anything else
};

/** Tells the plug-in's datagrams apart. Audio is recognised first, by its
    exact length and a valid header: its header bytes could spell a text. */
DatagramKind classifyDatagram (const uint8_t* data, int numBytes) noexcept;

/** The text after the prefix of a "NAME:" or "META" datagram, as UTF-8. */
juce::String datagramText (const uint8_t* data, int numBytes, DatagramKind kind);

} // namespace reruduz
