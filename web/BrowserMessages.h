#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

/** The text messages between the relay and the page, as small JSON objects
    with a "type". Audio goes as binary messages: each one an audio packet
    exactly as the plug-in sent it. */
namespace reruduz::web
{

/** Largest message a browser may send; a longer one closes its connection. */
constexpr size_t maxInboundMessageBytes = 1024;

/** What the relay knows of the plug-in and its stream, as the page shows it. */
struct RelayNews
{
    juce::String plugin;              // the plug-in's computer name, "" while unknown
    juce::String state = "searching"; // searching, connecting, streaming, waiting
    double rate = 0;                  // the current stream's settled rate, 0 while unknown
    int channels = 0;
    juce::String region;
};

/** What a browser's text message asks for. */
struct BrowserRequest
{
    enum class Kind
    {
        ignore,
        setName
    };
    Kind kind = Kind::ignore;
    juce::String name; // cleaned, for setName
};

/** Reads a browser's text message: {"type":"name","name":"..."} sets its
    name; anything else (not JSON, another type, a name that is not a string,
    more than maxInboundMessageBytes) is ignored. */
BrowserRequest parseBrowserMessage (const std::string& text);

std::string welcomeMessage (const RelayNews& news, int browsers, int maxBrowsers);
std::string pluginMessage (const juce::String& computerName);
std::string stateMessage (const juce::String& state);
std::string streamMessage (int channels, double rate);
std::string rateMessage (double rate);
std::string regionMessage (const juce::String& region);
std::string listenersMessage (const std::vector<juce::String>& names);
std::string fullMessage (int maxBrowsers);
/** Sent every few seconds whatever the plug-in does: a page that hears
    nothing for longer knows its connection is dead (a sleeping computer
    sends no close). */
std::string heartbeatMessage();

} // namespace reruduz::web
