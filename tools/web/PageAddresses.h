#pragma once

#include <juce_core/juce_core.h>

namespace reruduz::web
{

/** The addresses a phone on the network can open the page at: the ".local"
    name first, then each IPv4 address of the machine (loopback last, for
    this machine only). */
juce::StringArray pageAddresses (int port, const juce::String& bindAddress, bool https);

/** A QR code of the text for a terminal, two modules per character cell
    (light modules drawn, so it reads on a dark terminal); "" if it cannot be
    encoded. */
juce::String terminalQrCode (const juce::String& text);

} // namespace reruduz::web
