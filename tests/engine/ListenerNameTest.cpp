// Listener names from the bytes a listener sends: UTF-8, with whatever could
// hide, reorder or break the names shown beside it taken out.

#include "ListenerName.h"
#include "Protocol.h"

#include <gtest/gtest.h>

#include <string>

using namespace reruduz;

namespace
{
// Passes the string's bytes as they are, embedded zeros included; endMayBeCut defaults to false,
// so an unfinished last sequence becomes U+FFFD.
juce::String decode (const std::string& bytes, bool endMayBeCut = false)
{
    return decodeListenerName (reinterpret_cast<const uint8_t*> (bytes.data()), (int) bytes.size(), endMayBeCut);
}

juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

// U+FFFD, what each ill-formed piece decodes to.
const juce::String replacement = juce::String::charToString (0xfffd);
} // namespace

// A lead byte followed by a byte that cannot continue it gives one replacement and the next byte
// is read again on its own, while overlong forms, surrogates and values above U+10FFFF give one
// replacement per byte.
TEST (ListenerName, DecodesUtf8AndReplacesIllFormedBytes)
{
    struct Case
    {
        const char* label;
        std::string bytes;
        juce::String name;
    } cases[] = {
        { "ASCII", "Anna", "Anna" },
        { "two-byte", "Zo\u00EB", utf8 ("Zo\u00EB") },
        { "two-byte first", "\u0141ukasz", utf8 ("\u0141ukasz") },
        { "three-byte", "\u65E5\u672C", utf8 ("\u65E5\u672C") },
        { "four-byte", "\U0001F3A7 Kim", utf8 ("\U0001F3A7 Kim") },
        { "highest code point", "\U0010FFFF", juce::String::charToString (0x10ffff) },
        { "lone continuation bytes", "a\x80\x9Fz", "a" + replacement + replacement + "z" },
        { "Latin-1 byte", "caf\xE9", "caf" + replacement },
        { "lead byte before ASCII", "\xC3(", replacement + "(" },
        { "three-byte cut by ASCII", "\xE2\x82x", replacement + "x" },
        { "overlong slash", "\xC0\xAF", replacement + replacement },
        { "overlong three-byte", "\xE0\x80\xAF", replacement + replacement + replacement },
        { "surrogate", "\xED\xA0\x80", replacement + replacement + replacement },
        { "above U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement },
        { "never a lead byte", "\xF5\xFF", replacement + replacement },
        { "incomplete at the end", "ab\xE6\x97", "ab" + replacement },
    };
    for (const auto& c : cases)
        EXPECT_EQ (decode (c.bytes), c.name) << c.label;
}

// Format characters are removed outright, controls and line or paragraph separators become one
// space each, and trimming happens only after that, so invisible characters and spaces around a
// name leave just the name; U+00A0 and U+2065 are kept.
TEST (ListenerName, DropsFormatCharactersAndShowsControlsAsSpaces)
{
    struct Case
    {
        const char* label;
        std::string bytes;
        juce::String name;
    } cases[] = {
        { "right-to-left override", "a\u202Eevil", "aevil" },
        { "bidi isolates", "\u2066x\u2069", "x" },
        { "zero-width space", "zero\u200Bwidth", "zerowidth" },
        { "zero-width joiner", "a\u200Db", "ab" },
        { "soft hyphen", "in\u00ADvisible", "invisible" },
        { "byte order mark", "\uFEFFName", "Name" },
        { "Arabic number sign", "\u06001", "1" },
        { "interlinear annotation", "\uFFF9x", "x" },
        { "Egyptian hieroglyph format", "\U00013430x", "x" },
        { "musical symbol format", "\U0001D173x", "x" },
        { "language tag", "\U000E0001x", "x" },
        { "tag letters", "flag\U000E0067\U000E0062\U000E007F", "flag" },
        { "line break", "Anna\nBen", "Anna Ben" },
        { "C0 and DEL", "a\x01\x1F\x7Fz", "a   z" },
        { "C1", "a\u0085\u009Bz", "a  z" },
        { "line separator", "a\u2028b", "a b" },
        { "paragraph separator", "a\u2029b", "a b" },
        { "trimmed after cleaning", "\u200B \tAnna\u0085", "Anna" },
        { "not format: non-breaking space and U+2065", "a\u00A0b\u2065", utf8 ("a\u00A0b\u2065") },
    };
    for (const auto& c : cases)
        EXPECT_EQ (decode (c.bytes), c.name) << c.label;
}

// Only with endMayBeCut set is an unfinished sequence reaching the last byte dropped instead of
// replaced; a lone continuation byte, or a lead byte followed by ASCII, is still ill-formed and
// becomes U+FFFD.
TEST (ListenerName, ACharacterCutAtTheSizeLimitIsDropped)
{
    struct Case
    {
        std::string bytes;
        bool endMayBeCut;
        juce::String name;
    } cases[] = {
        { "ab\xE6", true, "ab" },
        { "ab\xE6\x97", true, "ab" },
        { "ab\xF0\x9F\x8E", true, "ab" },
        { "ab\xE6\x97", false, "ab" + replacement },
        { "ab\xE6\x97\xA5", true, utf8 ("ab\xE6\x97\xA5") },
        // Only a sequence the end broke off: bytes that are wrong stay wrong.
        { "ab\x80", true, "ab" + replacement },
        { "ab\xE6x", true, "ab" + replacement + "x" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (decode (c.bytes, c.endMayBeCut), c.name) << c.bytes;
}

// The name after "hello:" is decoded as UTF-8 under the 255-byte read limit; a zero byte ends the
// text before the limit, so the unfinished sequence in front of it counts as wrong bytes and is
// replaced, not dropped.
TEST (ListenerName, HelloDatagramsCarryUtf8Names)
{
    struct Case
    {
        const char* label;
        std::string datagram;
        juce::String name;
    } cases[] = {
        { "UTF-8 name", "hello:caf\u00E9", utf8 ("caf\u00E9") },
        { "trimmed", "hello:  Zo\u00EB  ", utf8 ("Zo\u00EB") },
        // 6 + 248 + 3 bytes: the read limit cuts the last character after one byte.
        { "cut at the limit", "hello:" + std::string (248, 'x') + "\xE6\x97\xA5", juce::String::repeatedString ("x", 248) },
        { "fits the limit", "hello:" + std::string (246, 'x') + "\xE6\x97\xA5", juce::String::repeatedString ("x", 246) + utf8 ("\xE6\x97\xA5") },
        { "ended by a zero byte, not cut", std::string ("hello:ab\xE6\x97\0zz", 13), "ab" + replacement },
        { "bytes 0x80-0x9F", "hello:A\x80\x85\x9Fz", "A" + replacement + replacement + replacement + "z" },
    };
    for (const auto& c : cases)
    {
        const auto action = parseInboundDatagram (c.datagram.data(), (int) c.datagram.size(), "10.0.0.1", 4000);
        ASSERT_EQ (action.kind, InboundAction::Kind::registerClient) << c.label;
        EXPECT_EQ (action.name, c.name) << c.label;
    }
}

// 65536 pairs, each followed by 'x' so a lead byte always has a byte after it; ASSERT stops at the
// first offending pair, whose two bytes are printed.
TEST (ListenerName, AnyTwoBytesGiveOneLineOfShowableCharacters)
{
    // Every pair of bytes: whatever arrives, no line break, control, format
    // character or surrogate remains.
    for (int first = 0; first < 256; ++first)
        for (int second = 0; second < 256; ++second)
        {
            const auto name = decode ({ (char) first, (char) second, 'x' });
            for (auto p = name.getCharPointer(); ! p.isEmpty();)
            {
                const auto c = p.getAndAdvance();
                ASSERT_FALSE (isControlCharacter (c) || isFormatCharacter (c)) << first << " " << second;
                // Every remaining character must be a Unicode scalar value: below the surrogate
                // range, or above it and at most U+10FFFF.
                ASSERT_TRUE (c < 0xd800 || (c > 0xdfff && c <= 0x10ffff)) << first << " " << second;
            }
        }
}
