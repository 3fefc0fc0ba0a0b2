#include "BrowserNames.h"

namespace reruduz::web
{

juce::String cleanBrowserName (const juce::String& typed, int maxLength)
{
    juce::String kept;
    for (auto p = typed.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
        kept << (control ? juce::juce_wchar (' ') : c);
    }
    return kept.trim().substring (0, maxLength).trim();
}

juce::String describeBrowsers (const std::vector<juce::String>& names, int maxBytes)
{
    std::vector<juce::String> named;
    for (const auto& name : names)
        if (name.isNotEmpty())
            named.push_back (name);

    const auto count = [] (size_t n) { return juce::String ((int) n) + (n == 1 ? " browser" : " browsers"); };

    if (named.empty())
        return names.empty() ? juce::String ("Web (no browsers)") : "Web: " + count (names.size());

    // Lists names while the list and the count of the others still fit.
    juce::String listed = "Web: ";
    size_t shown = 0;
    for (; shown < named.size(); ++shown)
    {
        const auto longer = listed + (shown > 0 ? ", " : "") + named[shown];
        const auto others = names.size() - shown - 1;
        const auto tail = others > 0 ? " (+" + juce::String ((int) others) + ")" : juce::String();
        if ((int) (longer + tail).getNumBytesAsUTF8() > maxBytes)
            break;
        listed = longer;
    }

    if (shown == 0)
        return ("Web: " + count (names.size())).substring (0, maxBytes);

    const auto others = names.size() - shown;
    return others > 0 ? listed + " (+" + juce::String ((int) others) + ")" : listed;
}

} // namespace reruduz::web
