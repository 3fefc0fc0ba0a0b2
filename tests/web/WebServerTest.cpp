// The relay's web server on real loopback sockets: the files it serves and
// refuses, the WebSocket's news and audio, and its limits under bad input
// and load (too many browsers, a slow browser, oversized messages, floods,
// silent connections).

#include "Eventually.h"
#include "OutboundQueue.h"
#include "Protocol.h"
#include "WebClient.h"
#include "WebServer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

// Asio's and Beast's templates use 0 as a null pointer in default arguments.
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"

using namespace reruduz;
using namespace reruduz::web;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using testing_support::Browser;
using testing_support::eventually;
using testing_support::fetch;

namespace
{
/** A server on an ephemeral loopback port, run on a thread of its own. */
class ServerFixture : public ::testing::Test
{
protected:
    void startServer (WebServer::Settings settings = {})
    {
        settings.bindAddress = "127.0.0.1";
        settings.port = 0;
        server = std::make_unique<WebServer> (context, settings);
        server->onBrowsersChanged = [this] (const juce::String& name) {
            std::lock_guard<std::mutex> lock (nameLock);
            relayName = name;
        };
        std::string error;
        ASSERT_TRUE (server->start (error)) << error;
        port = server->getPort();
        thread = std::thread ([this] { context.run(); });
    }

    void TearDown() override
    {
        if (server != nullptr)
            net::post (context, [this] { server->stop(); });
        work.reset();
        juce::Thread::sleep (100);
        context.stop();
        if (thread.joinable())
            thread.join();
    }

    /** Runs f on the server's thread and waits for it. */
    template <class F>
    void onServer (F&& f)
    {
        std::promise<void> done;
        net::post (context, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    juce::String getRelayName()
    {
        std::lock_guard<std::mutex> lock (nameLock);
        return relayName;
    }

    /** An audio packet with the given sequence number, stereo, as the plug-in sends it. */
    static std::shared_ptr<const std::string> packet (uint32_t sequence)
    {
        std::string bytes ((size_t) audioPacketSize (2), '\0');
        PacketHeader header { sequence, sequence * (uint32_t) framesPerPacket, (uint16_t) framesPerPacket, 2,
                              (uint8_t) (sequence == 0 ? 1 : 0) };
        writePacketHeader (reinterpret_cast<uint8_t*> (bytes.data()), header);
        auto* samples = reinterpret_cast<float*> (bytes.data() + packetHeaderSize);
        for (int i = 0; i < framesPerPacket * 2; ++i)
            samples[i] = (float) sequence + (float) i / 1024.0f;
        return std::make_shared<const std::string> (std::move (bytes));
    }

    net::io_context context;
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard (context);
    std::unique_ptr<WebServer> server;
    std::thread thread;
    uint16_t port = 0;
    std::mutex nameLock;
    juce::String relayName;
};

} // namespace

//==============================================================================
TEST_F (ServerFixture, ServesTheEmbeddedPageAndNothingElse)
{
    startServer();

    struct Case
    {
        const char* target;
        int status;
    } cases[] = {
        { "/", 200 },
        { "/index.html", 200 },
        { "/app.js", 200 },
        { "/player-worklet.js", 200 },
        { "/style.css", 200 },
        { "/logo.png", 200 },
        { "/?name=x", 200 },
        { "/status.json", 200 },
        { "/../../etc/passwd", 404 },
        { "/%2e%2e/etc/passwd", 404 },
        { "/web/page/index.html", 404 },
        { "//app.js", 404 },
        { "/APP.JS", 404 },
        { "/ws", 404 }, // without the upgrade
        { "*", 404 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (fetch (port, http::verb::get, c.target).first, c.status) << c.target;

    EXPECT_EQ (fetch (port, http::verb::post, "/").first, 405);
    EXPECT_EQ (fetch (port, http::verb::head, "/logo.png").first, 200);

    const auto logo = fetch (port, http::verb::get, "/logo.png").second;
    ASSERT_GT (logo.size(), 8u);
    EXPECT_EQ (logo.substr (1, 3), "PNG");
    EXPECT_NE (fetch (port, http::verb::get, "/").second.find ("app.js"), std::string::npos);
}

TEST_F (ServerFixture, ABrowserGetsTheNewsThenAudioUnchanged)
{
    startServer();
    onServer ([this] {
        server->setPlugin ("Studio");
        server->setState ("streaming");
        server->startStream (2, 48000);
        server->setRegion ("Verse 1");
    });

    Browser browser (port);
    const auto welcome = browser.waitFor ("welcome");
    EXPECT_EQ (welcome["plugin"].toString(), "Studio");
    EXPECT_EQ (welcome["state"].toString(), "streaming");
    EXPECT_EQ ((int) welcome["channels"], 2);
    EXPECT_EQ ((double) welcome["rate"], 48000.0);
    EXPECT_EQ (welcome["region"].toString(), "Verse 1");
    ASSERT_TRUE (eventually ([&] { return server->getCounters().browsers.load() == 1; }, 2000));

    for (uint32_t sequence = 0; sequence < 50; ++sequence)
        onServer ([&] { server->sendAudio (packet (sequence)); });
    onServer ([this] { server->setRegion ("Chorus"); });

    uint32_t expected = 0;
    while (expected < 50)
    {
        bool binary = false;
        const auto message = browser.next (binary);
        ASSERT_FALSE (browser.closed);
        if (! binary)
            continue;
        EXPECT_EQ (message, *packet (expected)) << "packet " << expected;
        ++expected;
    }
    EXPECT_EQ (browser.waitFor ("region")["name"].toString(), "Chorus");
}

TEST_F (ServerFixture, BrowserNamesMakeTheRelaysListenerName)
{
    startServer();
    auto anna = std::make_unique<Browser> (port);
    Browser ipad (port), unnamed (port);
    anna->say (R"({"type":"name","name":"  Anna "})");
    ipad.say (R"({"type":"name","name":"Studio iPad"})");

    EXPECT_TRUE (eventually ([&] { return getRelayName() == "Web: Anna, Studio iPad (+1)"; }, 3000)) << getRelayName();

    const auto listeners = unnamed.waitFor ("listeners");
    EXPECT_TRUE (listeners.isObject());

    anna.reset(); // the browser goes away
    EXPECT_TRUE (eventually ([&] { return getRelayName() == "Web: Studio iPad (+1)"; }, 3000)) << getRelayName();
}

TEST_F (ServerFixture, OneBrowserMoreThanAllowedIsToldFullAndClosed)
{
    WebServer::Settings settings;
    settings.maxBrowsers = 3;
    startServer (settings);

    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < 3; ++i)
    {
        browsers.push_back (std::make_unique<Browser> (port));
        EXPECT_TRUE (browsers.back()->waitFor ("welcome").isObject());
    }

    Browser extra (port);
    const auto full = extra.waitFor ("full");
    EXPECT_EQ ((int) full["maxBrowsers"], 3);
    bool binary = false;
    extra.next (binary);
    EXPECT_TRUE (extra.closed);
    EXPECT_EQ (extra.closeReason, websocket::close_code::try_again_later);
    EXPECT_EQ (server->getCounters().browsers.load(), 3);
    EXPECT_EQ (server->getCounters().refusedFull.load(), 1u);

    // A place that frees up is taken again.
    browsers.pop_back();
    ASSERT_TRUE (eventually ([&] { return server->getCounters().browsers.load() == 2; }, 3000));
    Browser again (port);
    EXPECT_TRUE (again.waitFor ("welcome").isObject());
}

TEST_F (ServerFixture, ASlowBrowserLosesItsOldestPacketsAndHoldsNobodyBack)
{
    WebServer::Settings settings;
    settings.queueSeconds = 0.25;
    startServer (settings);

    Browser slow (port, 4096); // reads nothing from here on
    Browser quick (port);
    ASSERT_TRUE (quick.waitFor ("welcome").isObject());
    ASSERT_TRUE (eventually ([&] { return server->getCounters().browsers.load() == 2; }, 2000));

    // Two seconds of 48 kHz stereo, in bursts, from another thread, as the plug-in link does.
    const uint32_t total = 750;
    std::thread feeder ([&] {
        for (uint32_t sequence = 0; sequence < total; ++sequence)
        {
            net::post (context, [this, p = packet (sequence)] { server->sendAudio (p); });
            if (sequence % 8 == 7)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });

    uint32_t expected = 0;
    while (expected < total)
    {
        bool binary = false;
        const auto message = quick.next (binary);
        ASSERT_FALSE (quick.closed);
        if (! binary)
            continue;
        ASSERT_EQ (message, *packet (expected)) << "the quick browser missed or reordered packet " << expected;
        ++expected;
    }
    feeder.join();

    juce::var status;
    onServer ([&] {
        // Only the slow browser lost packets, and it holds no more than its queue.
        const auto& counters = server->getCounters();
        EXPECT_GT (counters.packetsDropped.load(), 0u);
        EXPECT_LE (counters.packetsDropped.load(), (uint64_t) total);
    });
    const auto json = fetch (port, http::verb::get, "/status.json").second;
    status = juce::JSON::parse (juce::String::fromUTF8 (json.data(), (int) json.size()));
    const int limit = status["queuePackets"];
    EXPECT_EQ (limit, 94); // 250 ms of 128-frame packets at 48 kHz
    for (int i = 0; i < status["browsers"].size(); ++i)
        EXPECT_LE ((int) status["browsers"][i]["queuedPackets"], limit);
}

TEST_F (ServerFixture, AnOversizedMessageClosesOnlyThatBrowser)
{
    startServer();
    Browser rude (port), polite (port);
    ASSERT_TRUE (rude.waitFor ("welcome").isObject());
    ASSERT_TRUE (polite.waitFor ("welcome").isObject());

    rude.say (R"({"type":"name","name":")" + std::string (5000, 'x') + "\"}");
    bool binary = false;
    while (! rude.closed)
        rude.next (binary);
    EXPECT_EQ (rude.closeReason, websocket::close_code::too_big);

    polite.say (R"({"type":"name","name":"Still here"})");
    EXPECT_TRUE (eventually ([&] { return getRelayName() == "Web: Still here"; }, 3000)) << getRelayName();
}

TEST_F (ServerFixture, SilentConnectionsTimeOutAndAFloodIsRefusedWithoutGrowing)
{
    WebServer::Settings settings;
    settings.maxBrowsers = 4;
    settings.maxOtherConnections = 4;
    settings.requestTimeout = std::chrono::seconds (1);
    startServer (settings);

    // Two hundred connections that never say a word.
    net::io_context clients;
    std::vector<tcp::socket> flood;
    for (int i = 0; i < 200; ++i)
    {
        flood.emplace_back (clients);
        beast::error_code ignored;
        flood.back().connect ({ net::ip::make_address ("127.0.0.1"), port }, ignored);
    }

    EXPECT_TRUE (eventually ([&] { return server->getCounters().refusedConnections.load() >= 190; }, 5000))
        << server->getCounters().refusedConnections.load();
    EXPECT_LE (server->getCounters().connections.load(), 8);

    // The ones let in time out, and the server serves again.
    EXPECT_TRUE (eventually ([&] { return server->getCounters().connections.load() == 0; }, 5000));
    flood.clear();
    EXPECT_EQ (fetch (port, http::verb::get, "/").first, 200);
}

TEST_F (ServerFixture, WithACertificateItServesHttpsOnly)
{
    const juce::TemporaryFile certificate (".pem"), key (".pem");
    const auto command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '"
                       + key.getFile().getFullPathName() + "' -out '" + certificate.getFile().getFullPathName()
                       + "' 2>/dev/null";
    ASSERT_EQ (std::system (command.toRawUTF8()), 0);

    WebServer::Settings settings;
    settings.certificateFile = certificate.getFile().getFullPathName().toStdString();
    settings.keyFile = key.getFile().getFullPathName().toStdString();
    startServer (settings);

    // A TLS client (the test trusts any certificate) gets the page.
    net::io_context client;
    net::ssl::context tls (net::ssl::context::tls_client);
    beast::ssl_stream<beast::tcp_stream> stream (client, tls);
    beast::get_lowest_layer (stream).connect (tcp::endpoint { net::ip::make_address ("127.0.0.1"), port });
    stream.handshake (net::ssl::stream_base::client);
    http::request<http::empty_body> request { http::verb::get, "/", 11 };
    request.set (http::field::host, "localhost");
    http::write (stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read (stream, buffer, response);
    EXPECT_EQ (response.result_int(), 200u);
    EXPECT_NE (response.body().find ("app.js"), std::string::npos);

    // Plain http on the same port gets nothing.
    EXPECT_THROW (fetch (port, http::verb::get, "/"), boost::system::system_error);
}

TEST (WebServer, AMissingCertificateIsAClearError)
{
    net::io_context context;
    WebServer::Settings settings;
    settings.bindAddress = "127.0.0.1";
    settings.port = 0;
    settings.certificateFile = "/nonexistent/cert.pem";
    settings.keyFile = "/nonexistent/key.pem";
    WebServer server (context, settings);
    std::string error;
    EXPECT_FALSE (server.start (error));
    EXPECT_NE (error.find ("/nonexistent/cert.pem"), std::string::npos) << error;
}
