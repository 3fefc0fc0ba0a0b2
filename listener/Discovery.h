#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace reruduz::listen
{

/** One plug-in found by DNS-SD. */
struct FoundService
{
    juce::String name;
    juce::String hostTarget; // e.g. "studio.local."
    juce::String address;    // IPv4, dotted quad
    int port = 0;
};

/** Looks for "_reruduz._udp" services for up to timeoutSeconds (less when
    wantedName is found). Returns false with a message for the user when
    DNS-SD itself is unavailable. */
bool browseServices (double timeoutSeconds, const juce::String& wantedName,
                     std::vector<juce::String>& names, juce::String& error);

/** Resolves a service name to its host, port and IPv4 address. */
bool resolveService (const juce::String& name, double timeoutSeconds, FoundService& found, juce::String& error);

/** IPv4 address of a host name or dotted quad, through the system resolver. */
juce::String lookUpIPv4 (const juce::String& host);

} // namespace reruduz::listen
