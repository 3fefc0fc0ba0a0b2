/*
 * Works out the URLs a device on the network can open the page at, picks the one to put in a QR
 * code, and draws that code with terminal block characters. pageAddresses lists the ".local" name,
 * then each IPv4 address of an interface that is up, with loopback addresses moved to the end.
 * qrCodeAddress scans that list for the first host that is a non-loopback IPv4 address.
 * terminalQrCode renders it through libqrencode.
 */
#include "PageAddresses.h"

#include <qrencode.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace reruduz::web
{

juce::StringArray pageAddresses (int port, const juce::String& bindAddress, bool https)
{
    const auto url = [port, https] (const juce::String& host) {
        return (https ? "https://" : "http://") + host + ":" + juce::String (port) + "/";
    };
    juce::StringArray urls, loopback;

    // A specific bind address is the only one the page is served on, so it is the only URL. Only
    // the wildcard lists the machine's name and its interfaces.
    if (bindAddress != "0.0.0.0")
        return { url (bindAddress) };

    // Passing sizeof - 1 leaves the last byte zero, so the name stays terminated even if it is
    // truncated.
    char host[256] {};
    if (::gethostname (host, sizeof (host) - 1) == 0 && host[0] != 0)
    {
        // Avahi answers for the machine's own name under ".local".
        const juce::String name (host);
        // Only the first label is kept: a host named "studio.lan" gives "studio.local".
        urls.add (url (name.upToFirstOccurrenceOf (".", false, false) + ".local"));
    }

    ifaddrs* list = nullptr;
    if (::getifaddrs (&list) == 0)
    {
        for (auto* i = list; i != nullptr; i = i->ifa_next)
        {
            // Skips entries without an address, non-IPv4 families and interfaces that are down.
            // addIfNotAlreadyThere drops a URL repeated by two interfaces with the same address.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0)
                continue;
            char text[INET_ADDRSTRLEN] {};
            ::inet_ntop (AF_INET, &reinterpret_cast<sockaddr_in*> (i->ifa_addr)->sin_addr, text, sizeof (text));
            ((i->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : urls).addIfNotAlreadyThere (url (text));
        }
        ::freeifaddrs (list);
    }

    urls.addArray (loopback);
    return urls;
}

juce::String qrCodeAddress (const juce::StringArray& urls)
{
    for (const auto& url : urls)
    {
        const auto host = url.fromFirstOccurrenceOf ("://", false, false).upToLastOccurrenceOf (":", false, false);
        in_addr address {};
        if (::inet_pton (AF_INET, host.toRawUTF8(), &address) == 1 && (ntohl (address.s_addr) >> 24) != 127)
            return url;
    }
    return {};
}

juce::String terminalQrCode (const juce::String& text)
{
    // Version 0 lets libqrencode pick the smallest symbol that fits, with error correction level
    // M. The unique_ptr frees the code through QRcode_free on every return.
    std::unique_ptr<QRcode, decltype (&QRcode_free)> code (
        QRcode_encodeString (text.toRawUTF8(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    if (code == nullptr)
        return {};

    // Adds a quiet margin of two modules on each side: a 21-module code gives size 25.
    const int width = code->width, quiet = 2, size = width + 2 * quiet;
    const auto dark = [&] (int x, int y) {
        x -= quiet;
        y -= quiet;
        // Bit 0 of each libqrencode module byte is the dark bit. Positions outside the code fall
        // in the quiet zone and count as light.
        return x >= 0 && y >= 0 && x < width && y < width && (code->data[y * width + x] & 1) != 0;
    };

    // Upper and lower module of each cell: light ones are drawn.
    juce::String out;
    // Each text row covers two module rows. With size 25, the last pass asks for y = 25, which
    // dark() reports as light.
    for (int y = 0; y < size; y += 2)
    {
        for (int x = 0; x < size; ++x)
        {
            // The colours are inverted: light modules become the filled half, so a full block
            // means both are light and a space means both are dark.
            const bool top = ! dark (x, y), bottom = ! dark (x, y + 1);
            out << (top && bottom ? juce::String::fromUTF8 ("\u2588")
                    : top         ? juce::String::fromUTF8 ("\u2580")
                    : bottom      ? juce::String::fromUTF8 ("\u2584")
                                  : juce::String (" "));
        }
        out << "\n";
    }
    return out;
}

} // namespace reruduz::web
