#pragma once

#include <juce_core/juce_core.h>

namespace reruduz::listen
{

/** Text from the network (names, region names) as it may be shown on a
    terminal: control characters are written out, so that an escape sequence
    in a name cannot act on the terminal; the backslash is doubled so that
    what is shown reads back unambiguously. */
inline juce::String printable (const juce::String& text)
{
    juce::String shown;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c == '\\') shown << "\\\\";
        else if (c == '\n') shown << "\\n";
        else if (c == '\r') shown << "\\r";
        else if (c == '\t') shown << "\\t";
        else if (c < 0x20 || (c >= 0x7f && c < 0xa0))
            shown << "\\x" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
        else
            shown << c;
    }
    return shown;
}

/** The value as JSON. JUCE writes BEL as "\a", which JSON does not have. */
inline juce::String toJson (const juce::var& value)
{
    const auto text = juce::JSON::toString (value, true);
    juce::String json;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c != '\\' || p.isEmpty())
        {
            json << c;
            continue;
        }
        const auto escaped = p.getAndAdvance();
        if (escaped == 'a')
            json << "\\u0007";
        else
            json << c << escaped;
    }
    return json;
}

} // namespace reruduz::listen
