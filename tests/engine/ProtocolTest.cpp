/*
 * Checks the wire protocol's pure functions: how an inbound datagram's text becomes an action
 * (register with a name, remove, or ignore), how outbound texts and audio packet headers are
 * built, and how datagrams are classified back into kinds. The helpers build datagrams from
 * std::string so embedded zero bytes and exact lengths reach the functions unchanged. Audio
 * packets are a 12-byte little-endian header followed by 128 frames of 4-byte samples per channel,
 * and the classifier recognises them by exact length even when their first bytes look like a text
 * prefix.
 */
#include "Protocol.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace reruduz;
using Kind = InboundAction::Kind;

namespace
{
InboundAction parse (const std::string& bytes, int port = 40000)
{
    return parseInboundDatagram (bytes.data(), (int) bytes.size(), "127.0.0.1", port);
}
} // namespace

struct InboundCase
{
    const char* label;
    std::string bytes;
    Kind kind;
    juce::String name;
};

class InboundDatagrams : public ::testing::TestWithParam<InboundCase>
{};

TEST_P (InboundDatagrams, DecideAsTheWireSays)
{
    const auto& c = GetParam();
    const auto action = parse (c.bytes);
    EXPECT_EQ (action.kind, c.kind) << c.label;
    // Only registrations carry a name to check; for remove and ignore the name is not compared.
    if (c.kind == Kind::registerClient)
    {
        EXPECT_EQ (action.name, c.name) << c.label;
    }
}

// Only the exact text "bye", up to any zero byte, removes a listener; any other non-empty text,
// wrong case or a trailing line end included, registers the sender, named by what follows "hello:"
// if present (an empty name stays empty) and by its address otherwise. Only a zero-length datagram
// is ignored: a leading zero byte still registers.
INSTANTIATE_TEST_SUITE_P (Texts, InboundDatagrams, ::testing::Values (
    InboundCase { "hello with padded name", "hello:  Anna  ", Kind::registerClient, "Anna" },
    InboundCase { "hello with empty name", "hello:", Kind::registerClient, "" },
    InboundCase { "only first prefix removed", "hello:hello:x", Kind::registerClient, "hello:x" },
    InboundCase { "bare hello", "hello", Kind::registerClient, "127.0.0.1" },
    InboundCase { "other case", "HELLO:x", Kind::registerClient, "127.0.0.1" },
    InboundCase { "bye", "bye", Kind::remove, "" },
    InboundCase { "bye with line end", "bye\n", Kind::registerClient, "127.0.0.1" },
    InboundCase { "Bye", "Bye", Kind::registerClient, "127.0.0.1" },
    InboundCase { "text ends at zero byte", std::string ("bye\0junk", 8), Kind::remove, "" },
    InboundCase { "name ends at zero byte", std::string ("hello:Al\0ice", 12), Kind::registerClient, "Al" },
    InboundCase { "leading zero byte", std::string ("\0hello", 6), Kind::registerClient, "127.0.0.1" },
    InboundCase { "empty", "", Kind::ignore, "" }),
    [] (const auto& param) { return "case" + std::to_string (param.index); });

TEST (InboundDatagrams, NamesAreUtf8)
{
    // "café" in UTF-8: the two bytes of é are one character.
    const auto action = parse ("hello:caf\xC3\xA9");
    ASSERT_EQ (action.kind, Kind::registerClient);
    EXPECT_EQ (action.name, juce::String::fromUTF8 ("caf\xC3\xA9"));

    // Bytes 0x80-0xFF in a row: no byte starts a character that the next
    // one continues, so each is one U+FFFD.
    std::string all = "hello:";
    // Bytes 0x80 to 0xFF, 128 of them, so the name must be 128 replacements long.
    for (int b = 0x80; b <= 0xFF; ++b)
        all += (char) b;
    const auto high = parse (all);
    ASSERT_EQ (high.name.length(), 128);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ (high.name[i], (juce::juce_wchar) 0xfffd);
}

TEST (InboundDatagrams, OnlyTheFirst255BytesCount)
{
    // 6 + 294 = 300 bytes arrive, but only 255 are read, leaving 255 - 6 = 249 bytes of name.
    const auto action = parse ("hello:" + std::string (294, 'x'));
    EXPECT_EQ (action.name, juce::String::repeatedString ("x", 249));
}

TEST (InboundDatagrams, SenderWithoutPortIsIgnored)
{
    // A port of 0 or below, or a null data pointer even with a nonzero size, gives ignore whatever
    // the text.
    EXPECT_EQ (parse ("hello:x", 0).kind, Kind::ignore);
    EXPECT_EQ (parse ("hello:x", -1).kind, Kind::ignore);
    EXPECT_EQ (parseInboundDatagram (nullptr, 10, "127.0.0.1", 1).kind, Kind::ignore);
}

TEST (InboundDatagrams, RandomBytesNeverCrashOrOverrun)
{
    // A fixed seed makes every run feed the same 2000 datagrams, of 0 to 69999 bytes, from ports 1
    // to 65535; the name must never outgrow maxControlDatagramSize.
    std::mt19937 rng (1234);
    std::vector<uint8_t> bytes (70000);
    for (int round = 0; round < 2000; ++round)
    {
        const auto size = (int) (rng() % bytes.size());
        for (int i = 0; i < size; ++i)
            bytes[(size_t) i] = (uint8_t) rng();
        const auto action = parseInboundDatagram (bytes.data(), size, "10.0.0.1", 1 + (int) (rng() % 65535));
        ASSERT_LE (action.name.length(), maxControlDatagramSize);
    }
}

TEST (OutboundTexts, AreUtf8WithoutTerminator)
{
    // An outbound text is the prefix plus the UTF-8 bytes of the text, with no zero byte at the
    // end; with no region META is sent bare.
    const auto reply = makeNameReply (juce::String::fromUTF8 ("st\xC3\xBC"
                                                              "dio"));
    EXPECT_EQ (std::string ((const char*) reply.getData(), reply.getSize()), "NAME:st\xC3\xBC"
                                                                             "dio");

    const auto emptyMeta = makeMetaText ({});
    EXPECT_EQ (std::string ((const char*) emptyMeta.getData(), emptyMeta.getSize()), "META");
}

TEST (PacketHeader, RoundTripsLittleEndian)
{
    uint8_t bytes[packetHeaderSize] {};
    // Fields are sequence, frame counter, frames per packet, channels and first-packet flag, 4 + 4
    // + 2 + 1 + 1 = 12 bytes, each multi-byte field lowest byte first, e.g. 128 frames as 128, 0.
    writePacketHeader (bytes, { 0x04030201u, 0x08070605u, 128, 2, 0 });

    const uint8_t expected[] { 1, 2, 3, 4, 5, 6, 7, 8, 128, 0, 2, 0 };
    EXPECT_EQ (std::memcmp (bytes, expected, sizeof (expected)), 0);

    const auto back = readPacketHeader (bytes);
    EXPECT_EQ (back.sequenceNumber, 0x04030201u);
    EXPECT_EQ (back.frameCounter, 0x08070605u);
    EXPECT_EQ (back.framesPerPacket, 128);
    EXPECT_EQ (back.numChannels, 2);
}

TEST (PacketHeader, ValidityNeedsExactLengthAndConsistentFields)
{
    std::vector<uint8_t> packet ((size_t) audioPacketSize (2));
    // A packet is valid only at exactly audioPacketSize for its channel count, with 128 frames, at
    // least one channel, and the first-packet flag set when the sequence number is 0.
    writePacketHeader (packet.data(), { 0, 0, 128, 2, 1 });
    EXPECT_TRUE (isValidAudioPacket (packet.data(), (int) packet.size()));
    EXPECT_FALSE (isValidAudioPacket (packet.data(), (int) packet.size() - 1));
    EXPECT_FALSE (isValidAudioPacket (packet.data(), 4));

    writePacketHeader (packet.data(), { 0, 0, 128, 2, 0 }); // first packet without its flag
    EXPECT_FALSE (isValidAudioPacket (packet.data(), (int) packet.size()));
    writePacketHeader (packet.data(), { 5, 640, 64, 2, 0 }); // wrong frame count
    EXPECT_FALSE (isValidAudioPacket (packet.data(), (int) packet.size()));
    writePacketHeader (packet.data(), { 5, 640, 128, 0, 0 }); // no channels
    EXPECT_FALSE (isValidAudioPacket (packet.data(), (int) packet.size()));

    // 12 header bytes plus 128 frames × channels × 4 bytes: 12 + 512 = 524 for mono, 12 + 1024 =
    // 1036 for stereo.
    EXPECT_EQ (audioPacketSize (1), 524);
    EXPECT_EQ (audioPacketSize (2), 1036);
}

TEST (ChannelCount, IsLimitedToWhatTheHeaderCarries)
{
    // The channel count goes into one header byte, so values are clamped into 1 to 255.
    EXPECT_EQ (clampChannelCount (0), 1);
    EXPECT_EQ (clampChannelCount (-3), 1);
    EXPECT_EQ (clampChannelCount (2), 2);
    EXPECT_EQ (clampChannelCount (255), 255);
    EXPECT_EQ (clampChannelCount (256), 255);
}

//==============================================================================
namespace
{
std::string audioPacket (uint32_t sequence, int channels, int extraBytes = 0)
{
    // Same layout as audioPacketSize, all zeros apart from the header, with extraBytes making it a
    // byte short or long; the frame counter stays 0.
    std::string bytes ((size_t) (12 + 128 * channels * 4 + extraBytes), '\0');
    PacketHeader header;
    header.sequenceNumber = sequence;
    header.framesPerPacket = 128;
    header.numChannels = (uint8_t) channels;
    header.isFirstPacket = sequence == 0 ? 1 : 0;
    writePacketHeader (reinterpret_cast<uint8_t*> (bytes.data()), header);
    return bytes;
}

struct OutboundCase
{
    const char* label;
    std::string bytes;
    DatagramKind kind;
    juce::String text; // after the prefix, for NAME: and META
};

// Google Test prints a failing parameter with this, showing the label instead of raw packet bytes.
void PrintTo (const OutboundCase& c, std::ostream* os) { *os << c.label; }

// The sequence number's bytes spell "NAME": still an audio packet.
std::string audioThatSpellsName()
{
    // Changing byte 4, the frame counter's first byte, keeps the length exact while the datagram
    // begins with the same five bytes as a name reply, and it must still classify as audio.
    auto bytes = audioPacket (0x454d414eu, 1);
    bytes[4] = ':';
    return bytes;
}
} // namespace

class OutboundDatagrams : public ::testing::TestWithParam<OutboundCase>
{};

TEST_P (OutboundDatagrams, AreToldApartAsTheWireSays)
{
    const auto& c = GetParam();
    const auto* data = reinterpret_cast<const uint8_t*> (c.bytes.data());
    EXPECT_EQ (classifyDatagram (data, (int) c.bytes.size()), c.kind);
    // datagramText gives the text after the prefix for nameReply and meta, and an empty string for
    // every other kind.
    EXPECT_EQ (datagramText (data, (int) c.bytes.size(), c.kind), c.text);
}

// Control texts match case-sensitively and in full: PING only as exactly four bytes, while NAME:
// and META take whatever follows as their text; audio one byte off its size is other.
INSTANTIATE_TEST_SUITE_P (Kinds, OutboundDatagrams, ::testing::Values (
    OutboundCase { "name reply", "NAME:studio", DatagramKind::nameReply, "studio" },
    OutboundCase { "empty name", "NAME:", DatagramKind::nameReply, "" },
    OutboundCase { "UTF-8 name", "NAME:caf\xC3\xA9", DatagramKind::nameReply, juce::String::fromUTF8 ("caf\xC3\xA9") },
    OutboundCase { "ping", "PING", DatagramKind::ping, "" },
    OutboundCase { "ping with more", "PINGS", DatagramKind::other, "" },
    OutboundCase { "short ping", "PIN", DatagramKind::other, "" },
    OutboundCase { "region", "METAVerse 1", DatagramKind::meta, "Verse 1" },
    OutboundCase { "no region", "META", DatagramKind::meta, "" },
    OutboundCase { "lower case", "name:x", DatagramKind::other, "" },
    OutboundCase { "hello", "hello:x", DatagramKind::other, "" },
    OutboundCase { "empty", "", DatagramKind::other, "" },
    OutboundCase { "mono audio", audioPacket (0, 1), DatagramKind::audio, "" },
    OutboundCase { "stereo audio", audioPacket (7, 2), DatagramKind::audio, "" },
    OutboundCase { "audio a byte short", audioPacket (7, 2, -1), DatagramKind::other, "" },
    OutboundCase { "audio a byte long", audioPacket (7, 2, 1), DatagramKind::other, "" },
    OutboundCase { "audio spelling NAME:", audioThatSpellsName(), DatagramKind::audio, "" }));
