// Who may use the relay, on real loopback sockets: requests that name
// another host (DNS rebinding) and WebSockets from other sites' pages are
// refused with a 403; the relay's own names work; one address cannot take
// the places of others, and a room of phones loading the page at once all
// get their files.

#include "Admission.h"
#include "ServerFixture.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <utility>
#include <array>

using namespace reruduz::web;
using namespace testing_support;

namespace
{
std::string thisHost (uint16_t port) { return net::ip::host_name() + ":" + std::to_string (port); }

/** A phone: its own loopback address, a few keep-alive connections opened at
    once, each asking for one of the page's files. */
struct PageLoad
{
    PageLoad (net::io_context& context, const std::string& from, uint16_t port, int connections)
    {
        for (int i = 0; i < connections; ++i)
        {
            sockets.emplace_back (context);
            auto& socket = sockets.back();
            socket.open (tcp::v4());
            socket.bind ({ net::ip::make_address (from), 0 });
            beast::error_code error;
            socket.connect ({ net::ip::make_address ("127.0.0.1"), port }, error);
        }
        this->port = port;
    }

    /** Asks for the files on every connection, then reads the answers; the statuses (0: none). */
    std::vector<int> load()
    {
        static const std::array<const char*, 6> files { "/", "/app.js", "/player-worklet.js", "/style.css", "/logo.png", "/status.json" };
        for (size_t i = 0; i < sockets.size(); ++i)
        {
            http::request<http::empty_body> request { http::verb::get, files[i % files.size()], 11 };
            request.set (http::field::host, "127.0.0.1:" + std::to_string (port));
            beast::error_code ignored;
            http::write (sockets[i], request, ignored);
        }
        std::vector<int> statuses;
        for (auto& socket : sockets)
        {
            beast::flat_buffer buffer;
            http::response<http::string_body> response;
            beast::error_code error;
            http::read (socket, buffer, response, error);
            statuses.push_back (error ? 0 : (int) response.result_int());
        }
        return statuses;
    }

    std::vector<tcp::socket> sockets;
    uint16_t port = 0;
};
} // namespace

//==============================================================================
TEST_F (ServerFixture, OnlyRequestsNamingTheRelayItselfAreServed)
{
    startServer();
    const auto p = std::to_string (port);

    struct Case
    {
        std::string host;
        int status;
    };
    const std::vector<Case> cases {
        { "127.0.0.1:" + p, 200 },
        { "localhost:" + p, 200 },
        { "LOCALHOST:" + p, 200 },
        { thisHost (port), 200 },
        { net::ip::host_name() + ".local:" + p, 200 },
        { net::ip::host_name() + ".local.:" + p, 200 },
        { "evil.example:" + p, 403 },              // a rebinding name
        { "127.0.0.1.evil.example:" + p, 403 },
        { "localhost", 403 },                      // the port is not 80
        { "127.0.0.1:1" + p, 403 },
        { "127.0.0.1:" + p + "x", 403 },
        { ":" + p, 403 },
    };
    for (const auto& c : cases)
    {
        const auto [status, body] = fetch (port, http::verb::get, "/status.json", c.host);
        EXPECT_EQ (status, c.status) << "Host: " << c.host;
        if (c.status == 403)
            EXPECT_EQ (body.find ("\"plugin\""), std::string::npos) << "status leaked to Host: " << c.host;
    }
    EXPECT_EQ (server->getCounters().refusedHost.load(), 6u);
}

TEST_F (ServerFixture, OnlyTheRelaysOwnPageMayOpenTheWebSocket)
{
    startServer();
    const auto p = std::to_string (port);

    struct Case
    {
        std::string host, origin;
        bool admitted;
    };
    const std::vector<Case> cases {
        { "127.0.0.1:" + p, "http://127.0.0.1:" + p, true },
        { "localhost:" + p, "http://localhost:" + p, true },
        { thisHost (port), "http://" + thisHost (port), true },
        { "127.0.0.1:" + p, "", true }, // not a browser: no other site's page behind it
        { "127.0.0.1:" + p, "http://evil.example", false },
        { "127.0.0.1:" + p, "http://evil.example:" + p, false },
        { "127.0.0.1:" + p, "https://127.0.0.1:" + p, false }, // another scheme is another origin
        { "127.0.0.1:" + p, "null", false },
        { "127.0.0.1:" + p, "http://127.0.0.1:" + p + "/path", false },
        { "evil.example:" + p, "http://evil.example:" + p, false }, // refused for its Host
    };
    for (const auto& c : cases)
    {
        Browser browser (port, "127.0.0.1", c.host, c.origin);
        EXPECT_EQ (! browser.refused, c.admitted) << "Host " << c.host << ", Origin " << c.origin;
        if (c.admitted)
            EXPECT_TRUE (browser.waitFor ("welcome").isObject()) << c.origin;
        else
            EXPECT_EQ (browser.handshakeError, websocket::error::upgrade_declined) << c.origin; // the 403
    }
    EXPECT_EQ (server->getCounters().refusedOrigin.load(), 5u);
}

TEST_F (ServerFixture, OneAddressFloodLeavesRoomForAnotherAddresssBrowser)
{
    reruduz::web::WebServer::Settings settings;
    settings.maxBrowsers = 8;
    settings.maxOtherConnections = 16;
    startServer (settings);

    // One peer opens every WebSocket and connection it can, and holds them.
    std::vector<std::unique_ptr<Browser>> flood;
    for (int i = 0; i < 12; ++i)
        flood.push_back (std::make_unique<Browser> (port, "127.0.0.2", "127.0.0.1:" + std::to_string (port), ""));
    net::io_context clients;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 40; ++i)
    {
        idle.emplace_back (clients);
        idle.back().open (tcp::v4());
        idle.back().bind ({ net::ip::make_address ("127.0.0.2"), 0 });
        beast::error_code ignored;
        idle.back().connect ({ net::ip::make_address ("127.0.0.1"), port }, ignored);
    }
    ASSERT_TRUE (eventually ([&] { return server->getCounters().refusedConnections.load() > 0; }, 3000));

    // Another phone still gets its page and a place, and hears the audio.
    EXPECT_EQ (fetch (port, http::verb::get, "/", {}, "127.0.0.3").first, 200);
    Browser phone (port, "127.0.0.3", "127.0.0.1:" + std::to_string (port), "http://127.0.0.1:" + std::to_string (port));
    ASSERT_FALSE (phone.refused);
    ASSERT_TRUE (phone.waitFor ("welcome").isObject());
    onServer ([this] { server->sendAudio (packet (7)); });
    bool binary = false;
    std::string message;
    while (! binary && ! phone.closed)
        message = phone.next (binary);
    EXPECT_EQ (message, *packet (7));
    EXPECT_LE (server->getCounters().browsers.load(), 5); // the flood's four places, and the phone's
}

TEST_F (ServerFixture, TwentyPagesLoadedAtOnceAllGetTheirFiles)
{
    startServer();
    net::io_context clients;
    std::vector<std::unique_ptr<PageLoad>> phones;
    for (int i = 0; i < 20; ++i)
        phones.push_back (std::make_unique<PageLoad> (clients, "127.0.0." + std::to_string (10 + i), port, 6));

    for (size_t i = 0; i < phones.size(); ++i)
        for (const int status : phones[i]->load())
            EXPECT_EQ (status, 200) << "phone " << i;
    EXPECT_EQ (server->getCounters().refusedConnections.load(), 0u);
}

TEST_F (ServerFixture, AnIdleKeepAliveConnectionIsClosedSoonAfterItsResponse)
{
    reruduz::web::WebServer::Settings settings;
    settings.requestTimeout = std::chrono::seconds (30);
    settings.keepAliveTimeout = std::chrono::milliseconds (300);
    startServer (settings);

    net::io_context clients;
    PageLoad phone (clients, "127.0.0.4", port, 1);
    ASSERT_EQ (phone.load(), std::vector<int> { 200 });
    ASSERT_EQ (server->getCounters().connections.load(), 1);

    // Its place is given back long before the first request's 30 s.
    EXPECT_TRUE (eventually ([&] { return server->getCounters().connections.load() == 0; }, 10000));
    char byte = 0;
    beast::error_code error;
    net::read (phone.sockets[0], net::buffer (&byte, 1), error);
    EXPECT_EQ (error, net::error::eof);
}

//==============================================================================
TEST (Admission, AllowedNamesAnswerAtTheRelaysPortOrAtTheirOwn)
{
    Admission::Settings settings;
    settings.port = 17395;
    settings.extraNames = { "Mix.Example", "proxy.example:8443", "127.0.0.1:17400" };
    Admission admission (settings);

    const std::vector<std::pair<std::string, bool>> cases {
        { "mix.example:17395", true },
        { "MIX.EXAMPLE:17395", true },
        { "mix.example:8443", false },      // a name without a port: the relay's only
        { "proxy.example:8443", true },     // the proxy's port...
        { "proxy.example:17395", false },   // ...and only that
        { "proxy.example", false },
        { "127.0.0.1:17400", true },        // a local forwarder's port
        { "127.0.0.1:17401", false },
        { "evil.example:8443", false },
    };
    for (const auto& [host, allowed] : cases)
        EXPECT_EQ (admission.hostAllowed (host), allowed) << host;
    EXPECT_TRUE (admission.originAllowed ("http://proxy.example:8443"));
}

TEST (Admission, SharesPerAddressAreTakenAndGivenBack)
{
    Admission::Settings settings;
    settings.connectionsPerAddress = 2;
    settings.browsersPerAddress = 1;
    Admission admission (settings);

    EXPECT_TRUE (admission.take ("10.0.0.2", Admission::Kind::connection));
    EXPECT_TRUE (admission.take ("10.0.0.2", Admission::Kind::connection));
    EXPECT_FALSE (admission.take ("10.0.0.2", Admission::Kind::connection));
    EXPECT_TRUE (admission.take ("10.0.0.3", Admission::Kind::connection)); // another address has its own
    EXPECT_TRUE (admission.take ("10.0.0.2", Admission::Kind::browser));
    EXPECT_FALSE (admission.take ("10.0.0.2", Admission::Kind::browser));

    admission.giveBack ("10.0.0.2", Admission::Kind::connection);
    EXPECT_TRUE (admission.take ("10.0.0.2", Admission::Kind::connection));
    admission.giveBack ("10.0.0.9", Admission::Kind::browser); // never taken: nothing happens
    EXPECT_EQ (admission.held ("10.0.0.9", Admission::Kind::browser), 0);
}
