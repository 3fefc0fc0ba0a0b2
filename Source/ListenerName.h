#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** Listener names as people see them: in the plug-in's window, on the relay's
    page. A name comes from anyone on the network, so it must not be able to
    hide, reorder or break the lines of the names shown beside it. */
namespace reruduz
{

/** Unicode format characters (general category Cf): invisible, and the bidi
    controls among them reorder the text that follows. Names drop them. */
bool isFormatCharacter (juce::juce_wchar c) noexcept;

/** C0 and C1 controls, DEL, and the line and paragraph separators: each could
    break a name's one line. Names show them as spaces. */
bool isControlCharacter (juce::juce_wchar c) noexcept;

/** A listener's name from its UTF-8 bytes, trimmed, format characters dropped
    and control characters shown as spaces. Each ill-formed sequence becomes
    one U+FFFD. When the bytes may have been cut at the datagram's size limit
    (endMayBeCut), an incomplete character at the end is dropped instead.
    Reads at most maxControlDatagramSize bytes; allocates only the result. */
juce::String decodeListenerName (const uint8_t* bytes, int numBytes, bool endMayBeCut);

} // namespace reruduz
