// reruduz-web, run as its own process, between the real processor (fed in
// real time by a host thread) and browsers on the WebSocket.

#include "ChildProcess.h"
#include "Eventually.h"
#include "RealtimeHost.h"
#include "UdpPeer.h"
#include "WebClient.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace testing_support;

namespace
{
uint16_t freeTcpPort()
{
    net::io_context context;
    tcp::acceptor probe (context, { net::ip::make_address ("127.0.0.1"), 0 });
    return probe.local_endpoint().port();
}

/** The relay, talking to the processor on this machine, serving on a free port. */
struct RelayProcess : ChildProcess
{
    explicit RelayProcess (uint16_t p = freeTcpPort())
        // From an address of its own: the plug-in keeps one listener per address.
        : ChildProcess (RERUDUZ_WEB_BIN,
                        { "--host", "127.0.0.1", "--from", "127.0.0.2", "--port", juce::String (p), "--no-advertise", "--no-qr", "--quiet" }),
          port (p)
    {
    }

    /** True once it serves its page. */
    bool serving()
    {
        return eventually (
            [this] {
                try
                {
                    return fetch (port, http::verb::get, "/status.json").first == 200;
                }
                catch (const std::exception&)
                {
                    return false;
                }
            },
            5000, 50);
    }

    const uint16_t port;
};

/** Audio packets as a browser receives them, with the news skipped. */
std::vector<std::string> receiveAudio (Browser& browser, size_t count)
{
    std::vector<std::string> packets;
    while (packets.size() < count && ! browser.closed)
    {
        bool binary = false;
        auto message = browser.next (binary);
        if (binary)
            packets.push_back (std::move (message));
    }
    return packets;
}

/** True once the relay tells the browser this state (news before it skipped). */
bool reaches (Browser& browser, const juce::String& state)
{
    while (! browser.closed)
        if (browser.waitFor ("state")["state"].toString() == state)
            return true;
    return false;
}

/** True when the processor lists a listener of this name. */
bool lists (const ReruduzProcessor& processor, const juce::String& name)
{
    return juce::StringArray::fromLines (processor.getClientInfo()).contains (name);
}

uint32_t readU32 (const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy (&value, bytes.data() + at, 4);
    return value; // little-endian, as this machine
}
} // namespace

TEST (RelayEndToEnd, BrowsersGetThePluginsSamplesExactly)
{
    RealtimeHost host (48000);
    RelayProcess relay;
    ASSERT_TRUE (relay.serving()) << relay.standardError();

    Browser browser (relay.port);
    const auto packets = receiveAudio (browser, 750); // two seconds
    ASSERT_EQ (packets.size(), 750u);

    // The stream begins where the host was when the plug-in was prepared;
    // the first packet's samples say where that is in what it played.
    const auto played = host.played();
    const size_t packetFloats = 128 * 2;
    size_t start = 0;
    while (start + packetFloats <= played.size()
           && std::memcmp (packets.front().data() + 12, played.data() + start, packetFloats * sizeof (float)) != 0)
        start += 2;
    ASSERT_LT (start + packetFloats, played.size()) << "the first packet's samples are not in what the host played";

    const auto firstSequence = readU32 (packets.front(), 0), firstFrame = readU32 (packets.front(), 4);
    for (size_t i = 0; i < packets.size(); ++i)
    {
        const auto& packet = packets[i];
        ASSERT_EQ (packet.size(), 12u + packetFloats * 4);
        ASSERT_EQ (readU32 (packet, 0), firstSequence + i)
            << "a packet missing or out of order; the relay says " << fetch (relay.port, http::verb::get, "/status.json").second;

        // The header's frame counter places its samples in what the host played.
        const auto at = start + (size_t) (readU32 (packet, 4) - firstFrame) * 2;
        ASSERT_LE (at + packetFloats, played.size());
        ASSERT_EQ (std::memcmp (packet.data() + 12, played.data() + at, packetFloats * sizeof (float)), 0)
            << "samples differ in packet " << readU32 (packet, 0);
    }
}

TEST (RelayEndToEnd, ThePluginListsTheBrowsersUnderTheRelaysName)
{
    RealtimeHost host (48000);
    RelayProcess relay;
    ASSERT_TRUE (relay.serving()) << relay.standardError();

    auto anna = std::make_unique<Browser> (relay.port);
    Browser ipad (relay.port), unnamed (relay.port);
    anna->say (R"({"type":"name","name":"Anna"})");
    ipad.say (R"({"type":"name","name":"Studio iPad"})");

    const auto listed = [&] (const juce::String& name) {
        return eventually ([&] { return lists (host.processor, name); }, 4000, 20);
    };
    EXPECT_TRUE (listed ("Web: Anna, Studio iPad (+1)")) << host.processor.getClientInfo();

    anna.reset();
    EXPECT_TRUE (listed ("Web: Studio iPad (+1)")) << host.processor.getClientInfo();
}

TEST (RelayEndToEnd, FollowsThePluginThroughANewStreamAndARemoval)
{
    RelayProcess relay;
    ASSERT_TRUE (relay.serving()) << relay.standardError();
    Browser browser (relay.port);
    browser.say (R"({"type":"name","name":"Anna"})");

    {
        RealtimeHost host (48000);
        ASSERT_TRUE (reaches (browser, "streaming"));

        // Prepared again, with one channel: a new stream, told before its packets.
        host.restart (1);
        const auto stream = browser.waitFor ("stream");
        EXPECT_EQ ((int) stream["channels"], 1);
        const auto packets = receiveAudio (browser, 1);
        ASSERT_EQ (packets.size(), 1u);
        EXPECT_EQ ((uint8_t) packets[0][10], 1) << "the first packet after the news has one channel";
    }

    // The plug-in removed: the page hears that nothing streams.
    EXPECT_TRUE (reaches (browser, "waiting"));

    // Added again (a new instance, as after a DAW restart): the relay is
    // back in its list and the audio flows again without the browser doing anything.
    RealtimeHost again (48000);
    EXPECT_TRUE (eventually ([&] { return lists (again.processor, "Web: Anna"); }, 4000))
        << again.processor.getClientInfo();
    EXPECT_TRUE (reaches (browser, "streaming"));
    EXPECT_EQ (receiveAudio (browser, 100).size(), 100u);
}

TEST (RelayEndToEnd, SaysByeWhenStopped)
{
    RealtimeHost host (48000);
    RelayProcess relay;
    ASSERT_TRUE (relay.serving()) << relay.standardError();
    ASSERT_TRUE (eventually ([&] { return lists (host.processor, "Web (no browsers)"); }, 4000));

    relay.interrupt();
    EXPECT_EQ (relay.wait (5000), 0) << relay.standardError();

    // Gone at once, not after the plug-in's 5 s time-out.
    EXPECT_TRUE (eventually ([&] { return ! lists (host.processor, "Web (no browsers)"); }, 1500))
        << host.processor.getClientInfo();
}

TEST (RelayEndToEnd, ThePluginShowsBrowserNamesAsTyped)
{
    RealtimeHost host (48000);
    RelayProcess relay;
    ASSERT_TRUE (relay.serving()) << relay.standardError();

    // As a page sends them: JSON in UTF-8, nothing escaped.
    struct Case
    {
        std::string typed;
        const char* listed;
    } cases[] = {
        { "Zo\u00EB", "Web: Zo\u00EB" },
        { "\u0141ukasz", "Web: \u0141ukasz" },
        { "\u65E5\u672C", "Web: \u65E5\u672C" },
        { "\U0001F3A7 Kim", "Web: \U0001F3A7 Kim" },
        { "a\u202Eevil", "Web: aevil" },
        { "zero\u200Bwidth", "Web: zerowidth" },
        { "Anna\u0085Ben\u2028Carl", "Web: Anna Ben Carl" },
    };
    for (const auto& c : cases)
    {
        Browser browser (relay.port);
        browser.say (R"({"type":"name","name":")" + c.typed + "\"}");
        const auto listed = juce::String::fromUTF8 (c.listed);
        EXPECT_TRUE (eventually ([&] { return lists (host.processor, listed); }, 4000, 20))
            << c.listed << " shows as " << host.processor.getClientInfo();
    }
}

TEST (RelayEndToEnd, ThePluginDecodesAnyListenersNameAsUtf8)
{
    RealtimeHost host (48000);
    UdpPeer listener ("127.0.0.3");
    const auto replaced = [] (int n) { return juce::String::repeatedString (juce::String::charToString (0xfffd), n); };

    struct Case
    {
        std::string hello;
        juce::String listed;
    } cases[] = {
        { "hello:Zo\u00EB", juce::String::fromUTF8 ("Zo\u00EB") },
        { "hello:\U0001F3A7 Kim\u202E", juce::String::fromUTF8 ("\U0001F3A7 Kim") },
        { "hello:A\x80\x85\x9Fz", "A" + replaced (3) + "z" },
        { "hello:caf\xE9 \xC0\xAF", "caf" + replaced (1) + " " + replaced (2) },
        { "hello:Anna\u0085Ben", "Anna Ben" },
        { "hello:\u2066x\u2069\uFEFF", "x" },
        // The plug-in reads 255 bytes: the cut character is left out.
        { "hello:" + std::string (248, 'x') + "\u65E5", juce::String::repeatedString ("x", 248) },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (registerWith (listener, c.hello));
        EXPECT_EQ (host.processor.getClientInfo(), c.listed);
    }
}
