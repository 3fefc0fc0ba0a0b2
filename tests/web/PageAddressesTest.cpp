// Where reruduz-web tells people to open its page, and which address its QR
// code carries: phones often cannot resolve ".local" names.

#include "PageAddresses.h"

#include <gtest/gtest.h>

using namespace reruduz::web;

// The first URL with a numeric host outside 127/8, with scheme and port as given; ".local" names
// and loopback are skipped, and none gives an empty string.
TEST (QrCodeAddress, IsTheFirstNetworkAddressNeverLoopback)
{
    struct Case
    {
        const char* label;
        juce::StringArray urls;
        juce::String chosen;
    } cases[] = {
        { "name, two networks, loopback",
          { "http://studio.local:17395/", "http://192.168.1.20:17395/", "http://10.0.0.7:17395/", "http://127.0.0.1:17395/" },
          "http://192.168.1.20:17395/" },
        { "https", { "https://studio.local:8443/", "https://172.16.0.2:8443/" }, "https://172.16.0.2:8443/" },
        { "bound to one address", { "http://192.168.1.20:17395/" }, "http://192.168.1.20:17395/" },
        { "only loopback", { "http://studio.local:17395/", "http://127.0.0.1:17395/" }, "" },
        { "bound to loopback", { "http://127.0.0.1:17395/" }, "" },
        { "all of 127/8 is loopback", { "http://127.53.0.1:17395/" }, "" },
        { "only the name", { "http://studio.local:17395/" }, "" },
        { "nothing", {}, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (qrCodeAddress (c.urls), c.chosen) << c.label;
}

TEST (QrCodeAddress, NoneForARelayBoundToLoopback)
{
    const auto urls = pageAddresses (17395, "127.0.0.1", false);
    EXPECT_EQ (urls, juce::StringArray ("http://127.0.0.1:17395/"));
    EXPECT_EQ (qrCodeAddress (urls), "");
}
