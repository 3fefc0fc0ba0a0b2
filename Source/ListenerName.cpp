#include "ListenerName.h"

#include "Protocol.h"

#include <algorithm>
#include <iterator>

namespace reruduz
{

namespace
{
constexpr juce::juce_wchar replacementCharacter = 0xfffd;

struct CharacterRange
{
    juce::juce_wchar first, last;
};

// General category Cf, Unicode 15, in order.
constexpr CharacterRange formatCharacters[] = {
    { 0x00ad, 0x00ad },
    { 0x0600, 0x0605 },
    { 0x061c, 0x061c },
    { 0x06dd, 0x06dd },
    { 0x070f, 0x070f },
    { 0x0890, 0x0891 },
    { 0x08e2, 0x08e2 },
    { 0x180e, 0x180e },
    { 0x200b, 0x200f },
    { 0x202a, 0x202e },
    { 0x2060, 0x2064 },
    { 0x2066, 0x206f },
    { 0xfeff, 0xfeff },
    { 0xfff9, 0xfffb },
    { 0x110bd, 0x110bd },
    { 0x110cd, 0x110cd },
    { 0x13430, 0x1343f },
    { 0x1bca0, 0x1bca3 },
    { 0x1d173, 0x1d17a },
    { 0xe0001, 0xe0001 },
    { 0xe0020, 0xe007f },
};

/** What a lead byte starts: the length of a well-formed sequence (0 when the
    byte cannot start one) and the range of its second byte, which rules out
    overlong forms, surrogates and code points above U+10FFFF. */
struct Lead
{
    int length;
    uint8_t secondMin, secondMax;
};

Lead leadOf (uint8_t b) noexcept
{
    if (b < 0x80) return { 1, 0, 0 };
    if (b >= 0xc2 && b <= 0xdf) return { 2, 0x80, 0xbf };
    if (b == 0xe0) return { 3, 0xa0, 0xbf };
    if (b == 0xed) return { 3, 0x80, 0x9f };
    if (b >= 0xe1 && b <= 0xef) return { 3, 0x80, 0xbf };
    if (b == 0xf0) return { 4, 0x90, 0xbf };
    if (b >= 0xf1 && b <= 0xf3) return { 4, 0x80, 0xbf };
    if (b == 0xf4) return { 4, 0x80, 0x8f };
    return { 0, 0, 0 };
}
} // namespace

bool isFormatCharacter (juce::juce_wchar c) noexcept
{
    const auto after = std::upper_bound (std::begin (formatCharacters), std::end (formatCharacters), c,
                                         [] (juce::juce_wchar x, const CharacterRange& r) { return x < r.first; });
    return after != std::begin (formatCharacters) && c <= std::prev (after)->last;
}

bool isControlCharacter (juce::juce_wchar c) noexcept
{
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
}

juce::String decodeListenerName (const uint8_t* bytes, int numBytes, bool endMayBeCut)
{
    if (bytes == nullptr || numBytes <= 0)
        return {};

    // Every byte gives at most one character, so the name fits on the stack.
    const int length = juce::jmin (numBytes, maxControlDatagramSize);
    juce::juce_wchar chars[maxControlDatagramSize + 1];
    int numChars = 0;

    const auto keep = [&] (juce::juce_wchar c) {
        if (! isFormatCharacter (c))
            chars[numChars++] = isControlCharacter (c) ? (juce::juce_wchar) ' ' : c;
    };

    for (int i = 0; i < length;)
    {
        const auto lead = leadOf (bytes[i]);

        if (lead.length == 0)
        {
            keep (replacementCharacter);
            ++i;
            continue;
        }

        auto c = (juce::juce_wchar) (lead.length == 1 ? bytes[i] : bytes[i] & (0x7f >> lead.length));
        int used = 1;

        for (; used < lead.length && i + used < length; ++used)
        {
            const auto b = bytes[i + used];
            const bool fits = used == 1 ? (b >= lead.secondMin && b <= lead.secondMax) : (b >= 0x80 && b <= 0xbf);
            if (! fits)
                break;
            c = (juce::juce_wchar) ((c << 6) | (b & 0x3f));
        }

        // A sequence broken off by a byte that does not fit is one U+FFFD,
        // and that byte starts afresh; one broken off by the end is a
        // character cut by the size limit, if the bytes may have been cut.
        if (used == lead.length)
            keep (c);
        else if (! (endMayBeCut && i + used == length))
            keep (replacementCharacter);

        i += used;
    }

    int start = 0;
    while (start < numChars && juce::CharacterFunctions::isWhitespace (chars[start]))
        ++start;
    while (numChars > start && juce::CharacterFunctions::isWhitespace (chars[numChars - 1]))
        --numChars;

    chars[numChars] = 0;
    return { juce::CharPointer_UTF32 (chars + start), juce::CharPointer_UTF32 (chars + numChars) };
}

} // namespace reruduz
