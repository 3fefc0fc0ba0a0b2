#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace reruduz::web
{

/** Longest listener name a browser may choose, in characters. */
constexpr int maxBrowserNameLength = 40;

/** A name typed in a browser, as the relay keeps it: format characters
    dropped and control characters shown as spaces (as the plug-in does, see
    decodeListenerName), surrounding spaces trimmed, at most maxLength
    characters. */
juce::String cleanBrowserName (const juce::String& typed, int maxLength = maxBrowserNameLength);

/** The relay's own listener name, which the plug-in's window shows: the
    browsers' names after "Web: ", as many as fit in maxBytes of UTF-8, the
    rest counted, e.g. "Web: Anna, Studio iPad (+3)". Browsers without a name
    are counted, not listed. */
juce::String describeBrowsers (const std::vector<juce::String>& names, int maxBytes);

} // namespace reruduz::web
