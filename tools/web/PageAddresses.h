#pragma once

#include <juce_core/juce_core.h>

namespace reruduz::web
{

/** The addresses a phone on the network can open the page at: the ".local"
    name first, then each IPv4 address of the machine (loopback last, for
    this machine only). */
juce::StringArray pageAddresses (int port, const juce::String& bindAddress, bool https);

/** The address for the QR code: the first of urls whose host is an IPv4
    address other than loopback, as phones often cannot resolve ".local"
    names; "" when there is none, as a code only this machine could open
    would mislead. */
juce::String qrCodeAddress (const juce::StringArray& urls);

/** A QR code of the text for a terminal, two modules per character cell
    (light modules drawn, so it reads on a dark terminal); "" if it cannot be
    encoded. */
juce::String terminalQrCode (const juce::String& text);

} // namespace reruduz::web
