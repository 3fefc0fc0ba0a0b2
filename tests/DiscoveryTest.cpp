// DNS-SD advertisement against a real avahi-daemon (started by the test
// command), seen through avahi-browse as a listener on the network would.

#include "UsbTransport.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace reruduz;
using testing_support::Datagram;
using testing_support::UdpPeer;

namespace
{
// One resolved service, with its name, type, port and TXT field as text taken from avahi-browse
// output.
struct BrowsedService
{
    juce::String name, type, port, txt;
};

/** Resolved "_reruduz._udp" services as avahi-browse lists them. */
std::vector<BrowsedService> browse()
{
    // The -r option resolves services, -p gives parseable output and -t exits after the current
    // list. A failed start yields an empty list, which the tests treat as not found.
    juce::ChildProcess browser;
    if (! browser.start ("avahi-browse -rpt _reruduz._udp"))
        return {};

    std::vector<BrowsedService> found;
    for (const auto& line : juce::StringArray::fromLines (browser.readAllProcessOutput()))
    {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        const auto fields = juce::StringArray::fromTokens (line, ";", "");
        // Only resolved entries start with "=" and carry all ten fields.
        if (fields.size() >= 10 && fields[0] == "=")
            found.push_back ({ fields[3], fields[4], fields[8], fields[9] });
    }
    return found;
}

/** avahi-browse -p escapes characters as \DDD. */
juce::String escapedLikeAvahi (const juce::String& name)
{
    // Letters, digits, '-' and '_' are kept. Any other character becomes a backslash and its code
    // in three decimal digits, so a space becomes "\032".
    juce::String out;
    for (auto c : name)
        out += (juce::CharacterFunctions::isLetterOrDigit (c) || c == '-' || c == '_') ? juce::String::charToString (c)
                                                                                       : "\\" + juce::String (c).paddedLeft ('0', 3);
    return out;
}

// Checks the condition, then retries every 200 ms until it holds or the deadline has passed.
// Returns false on timeout.
template <typename Condition>
bool within (int ms, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
    }
    return true;
}
} // namespace

// While streaming, exactly one service must appear within 5 seconds: named after the computer, on
// port 17394, with an empty TXT. After stopStreaming() it must vanish within 5 seconds.
TEST (Discovery, AdvertisedWhileStreamingAndWithdrawnAfter)
{
    AudioRingBuffer ring;
    UsbTransport transport (ring, 2);
    transport.startStreaming();

    const auto computer = escapedLikeAvahi (juce::SystemStats::getComputerName());
    std::vector<BrowsedService> services;
    ASSERT_TRUE (within (5000, [&] { services = browse(); return ! services.empty(); }))
        << "service not found by avahi-browse";

    ASSERT_EQ (services.size(), 1u);
    EXPECT_EQ (services[0].name, computer);
    EXPECT_EQ (services[0].type, "_reruduz._udp");
    EXPECT_EQ (services[0].port, "17394");
    EXPECT_EQ (services[0].txt, "") << "no TXT record";

    transport.stopStreaming();
    EXPECT_TRUE (within (5000, [&] { return browse().empty(); })) << "still advertised after stop";
}

TEST (NoDaemon, StreamingStartsWithinTheBoundAndListenersStillRegister)
{
    // Run with DBUS_SYSTEM_BUS_ADDRESS pointing nowhere: no DNS-SD daemon.
    AudioRingBuffer ring;
    UsbTransport transport (ring, 1);

    const auto before = std::chrono::steady_clock::now();
    transport.startStreaming();
    const auto took = std::chrono::steady_clock::now() - before;
    // Without a daemon, startStreaming() must return within the advertisement reply timeout plus
    // one second.
    EXPECT_LT (took, std::chrono::milliseconds (UsbTransport::advertisementReplyTimeoutMs + 1000));

    UdpPeer peer;
    peer.send ("hello:no-daemon");
    Datagram d;
    // Registration still works: a hello gets a name reply.
    ASSERT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return x.isNameReply(); }));

    const std::vector<float> samples (128, 0.75f);
    // 128 samples put into the ring must come out as an audio datagram.
    ring.write (samples.data(), 128);
    EXPECT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return ! x.isControl(); }));
    transport.stopStreaming();
}
