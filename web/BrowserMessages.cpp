#include "BrowserMessages.h"
#include "BrowserNames.h"
#include "TextForPeople.h"

namespace reruduz::web
{
namespace
{
/** One JSON object on one line. */
std::string compact (juce::DynamicObject* object)
{
    return listen::toJson (juce::var (object)).toStdString();
}

/** True when the text has a run of more than 9 digits: JUCE's parser
    overflows on a number (or an exponent) that long. Runs in strings count
    too (a name has no use for them), so that no reading of the quotes can
    differ from the parser's. Checked on the decoded text: JUCE reads some
    malformed UTF-8 bytes as ASCII digits. */
bool hasLongDigitRun (const juce::String& text)
{
    int digits = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits > 9)
            return true;
    }
    return false;
}

juce::DynamicObject* typed (const char* type)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("type", type);
    return o;
}
} // namespace

BrowserRequest parseBrowserMessage (const std::string& text)
{
    if (text.empty() || text.size() > maxInboundMessageBytes)
        return {};

    const auto decoded = juce::String::fromUTF8 (text.data(), (int) text.size());
    juce::var parsed;
    if (hasLongDigitRun (decoded) || juce::JSON::parse (decoded, parsed).failed())
        return {};

    const auto* object = parsed.getDynamicObject();
    if (object == nullptr || object->getProperty ("type").toString() != "name")
        return {};

    const auto& name = object->getProperty ("name");
    if (! name.isString())
        return {};

    return { BrowserRequest::Kind::setName, cleanBrowserName (name.toString()) };
}

std::string welcomeMessage (const RelayNews& news, int browsers, int maxBrowsers)
{
    auto* o = typed ("welcome");
    o->setProperty ("plugin", news.plugin);
    o->setProperty ("state", news.state);
    o->setProperty ("rate", news.rate);
    o->setProperty ("channels", news.channels);
    o->setProperty ("region", news.region);
    o->setProperty ("maxNameLength", maxBrowserNameLength);
    o->setProperty ("browsers", browsers);
    o->setProperty ("maxBrowsers", maxBrowsers);
    return compact (o);
}

std::string pluginMessage (const juce::String& computerName)
{
    auto* o = typed ("plugin");
    o->setProperty ("name", computerName);
    return compact (o);
}

std::string stateMessage (const juce::String& state)
{
    auto* o = typed ("state");
    o->setProperty ("state", state);
    return compact (o);
}

std::string streamMessage (int channels, double rate)
{
    auto* o = typed ("stream");
    o->setProperty ("channels", channels);
    o->setProperty ("rate", rate);
    return compact (o);
}

std::string rateMessage (double rate)
{
    auto* o = typed ("rate");
    o->setProperty ("rate", rate);
    return compact (o);
}

std::string regionMessage (const juce::String& region)
{
    auto* o = typed ("region");
    o->setProperty ("name", region);
    return compact (o);
}

std::string listenersMessage (const std::vector<juce::String>& names)
{
    auto* o = typed ("listeners");
    juce::Array<juce::var> named;
    for (const auto& name : names)
        if (name.isNotEmpty())
            named.add (name);
    o->setProperty ("names", named);
    o->setProperty ("count", (int) names.size());
    return compact (o);
}

std::string fullMessage (int maxBrowsers)
{
    auto* o = typed ("full");
    o->setProperty ("maxBrowsers", maxBrowsers);
    return compact (o);
}

std::string heartbeatMessage() { return compact (typed ("heartbeat")); }

} // namespace reruduz::web
