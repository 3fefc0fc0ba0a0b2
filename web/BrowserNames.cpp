#include "BrowserNames.h"

#include "ListenerName.h"

namespace reruduz::web
{

juce::String cleanBrowserName (const juce::String& typed, int maxLength)
{
    juce::String kept;
    for (auto p = typed.getCharPointer(); ! p.isEmpty();)
    {
        auto c = p.getAndAdvance();

        // JSON's \u escapes give each half of a surrogate pair on its own:
        // a pair is joined; a lone half, which is no character, is U+FFFD.
        if (c >= 0xd800 && c <= 0xdbff && *p >= 0xdc00 && *p <= 0xdfff)
            c = (juce::juce_wchar) (0x10000 + ((c - 0xd800) << 10) + (p.getAndAdvance() - 0xdc00));
        else if (c >= 0xd800 && c <= 0xdfff)
            c = 0xfffd;

        if (! isFormatCharacter (c))
            kept << (isControlCharacter (c) ? juce::juce_wchar (' ') : c);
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
