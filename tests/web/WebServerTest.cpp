// The relay's web server on real loopback sockets: the files it serves and
// refuses, the WebSocket's news and audio, and its limits under bad input
// and load (too many browsers, a slow browser, oversized messages, floods,
// silent connections).

#include "Eventually.h"
#include "OutboundQueue.h"
#include "Protocol.h"
#include "WebClient.h"
#include "ServerFixture.h"
#include "WebServer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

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
using testing_support::ServerFixture;


//==============================================================================
TEST_F (ServerFixture, ServesTheEmbeddedPageAndNothingElse)
{
    // The default settings are used; the fixture binds loopback on port 0 and reads back the port
    // the system chose, so tests never clash over a fixed port.
    startServer();

    // Each target is requested with GET and must give exactly the listed status; the 404 rows
    // cover parent-directory escapes (plain and percent-encoded), a real source path, a doubled
    // slash, a case change, the WebSocket path without an upgrade and the asterisk form.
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

    // Only reading verbs are served, so POST to a path that GET serves gives 405; HEAD on a file
    // still gives 200.
    EXPECT_EQ (fetch (port, http::verb::post, "/").first, 405);
    EXPECT_EQ (fetch (port, http::verb::head, "/logo.png").first, 200);

    // A PNG file starts with one non-text byte followed by the letters PNG, so bytes 1 to 3 show
    // the logo was sent whole and as an image.
    const auto logo = fetch (port, http::verb::get, "/logo.png").second;
    ASSERT_GT (logo.size(), 8u);
    EXPECT_EQ (logo.substr (1, 3), "PNG");
    // The page must refer to its script, which shows the index itself was served and not some
    // other file.
    EXPECT_NE (fetch (port, http::verb::get, "/").second.find ("app.js"), std::string::npos);
}

TEST_F (ServerFixture, ABrowserGetsTheNewsThenAudioUnchanged)
{
    startServer();
    // The setters run on the server's thread through onServer, because the server's state belongs
    // to that thread; onServer also waits, so all of this is in place before the browser connects.
    onServer ([this] {
        server->setPlugin ("Studio");
        server->setState ("streaming");
        server->startStream (2, 48000);
        server->setRate (48000);
        server->setRegion ("Verse 1");
    });

    Browser browser (port);
    // The welcome carries every value set above, so a browser joining mid-stream needs no earlier
    // messages.
    const auto welcome = browser.waitFor ("welcome");
    EXPECT_EQ (welcome["plugin"].toString(), "Studio");
    EXPECT_EQ (welcome["state"].toString(), "streaming");
    EXPECT_EQ ((int) welcome["channels"], 2);
    EXPECT_EQ ((double) welcome["rate"], 48000.0);
    EXPECT_EQ (welcome["region"].toString(), "Verse 1");
    ASSERT_TRUE (eventually ([&] { return server->getCounters().browsers.load() == 1; }, 2000));

    // Each packet is handed over in its own onServer call; the test then expects the bytes the
    // browser receives to equal a freshly built packet with the same sequence number, so nothing
    // is changed, lost or reordered.
    for (uint32_t sequence = 0; sequence < 50; ++sequence)
        onServer ([&] { server->sendAudio (packet (sequence)); });
    onServer ([this] { server->setRegion ("Chorus"); });

    uint32_t expected = 0;
    while (expected < 50)
    {
        bool binary = false;
        const auto message = browser.next (binary);
        ASSERT_FALSE (browser.closed);
        // Text news can arrive between audio frames, so only binary messages are counted against
        // the expected sequence.
        if (! binary)
            continue;
        EXPECT_EQ (message, *packet (expected)) << "packet " << expected;
        ++expected;
    }
    // The region change was posted after all 50 packets, so it must still arrive once the audio is
    // through.
    EXPECT_EQ (browser.waitFor ("region")["name"].toString(), "Chorus");
}

TEST_F (ServerFixture, BrowserNamesMakeTheRelaysListenerName)
{
    startServer();
    auto anna = std::make_unique<Browser> (port);
    Browser ipad (port), unnamed (port);
    // The leading and trailing spaces are expected to be trimmed, and the browser that gave no
    // name shows up in the relay name only as the "(+1)" count.
    anna->say (R"({"type":"name","name":"  Anna "})");
    ipad.say (R"({"type":"name","name":"Studio iPad"})");

    // Names reach the relay asynchronously, so the check polls for up to three seconds and prints
    // the last name seen if it never matches.
    EXPECT_TRUE (eventually ([&] { return getRelayName() == "Web: Anna, Studio iPad (+1)"; }, 3000)) << getRelayName();

    const auto listeners = unnamed.waitFor ("listeners");
    EXPECT_TRUE (listeners.isObject());

    // Destroying the browser closes its connection, and its name must drop out of the relay name
    // while the unnamed one is still counted.
    anna.reset(); // the browser goes away
    EXPECT_TRUE (eventually ([&] { return getRelayName() == "Web: Studio iPad (+1)"; }, 3000)) << getRelayName();
}

TEST_F (ServerFixture, OneBrowserMoreThanAllowedIsToldFullAndClosed)
{
    WebServer::Settings settings;
    // With three places, the fourth browser is the first to be turned away.
    settings.maxBrowsers = 3;
    startServer (settings);

    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < 3; ++i)
    {
        browsers.push_back (std::make_unique<Browser> (port));
        // Each browser is admitted and welcomed before the next connects, so the three places are
        // filled before the extra one arrives.
        EXPECT_TRUE (browsers.back()->waitFor ("welcome").isObject());
    }

    Browser extra (port);
    // The refusal is a text message naming the limit, followed by a close with the try-again-later
    // code; next() reads that close.
    const auto full = extra.waitFor ("full");
    EXPECT_EQ ((int) full["maxBrowsers"], 3);
    bool binary = false;
    extra.next (binary);
    EXPECT_TRUE (extra.closed);
    EXPECT_EQ (extra.closeReason, websocket::close_code::try_again_later);
    // The refused browser must neither take a place nor be counted among the browsers, only in the
    // refusedFull counter.
    EXPECT_EQ (server->getCounters().browsers.load(), 3);
    EXPECT_EQ (server->getCounters().refusedFull.load(), 1u);

    // A place that frees up is taken again.
    browsers.pop_back();
    // The server notices the close on its own thread, so the count is polled before a new browser
    // is tried.
    ASSERT_TRUE (eventually ([&] { return server->getCounters().browsers.load() == 2; }, 3000));
    Browser again (port);
    EXPECT_TRUE (again.waitFor ("welcome").isObject());
}

TEST_F (ServerFixture, ASlowBrowserLosesItsOldestPacketsAndHoldsNobodyBack)
{
    WebServer::Settings settings;
    // A quarter-second queue gives each browser room for 94 packets of 128 frames at 48 kHz (12000
    // frames divided by 128 is 93.75).
    settings.queueSeconds = 0.25;
    startServer (settings);

    Browser slow (port, 4096); // reads nothing from here on
    Browser quick (port);
    ASSERT_TRUE (quick.waitFor ("welcome").isObject());
    // Both browsers must be registered before audio starts, or the slow one might miss the stream
    // altogether instead of falling behind.
    ASSERT_TRUE (eventually ([&] { return server->getCounters().browsers.load() == 2; }, 2000));

    // Two seconds of 48 kHz stereo, in bursts, from another thread, as the plug-in link does.
    const uint32_t total = 750;
    // 750 packets of 128 frames make 96000 frames, two seconds at 48 kHz; a 20 ms sleep after
    // every eighth packet (1024 frames, about 21 ms of audio) keeps the pace close to real time.
    std::thread feeder ([&] {
        for (uint32_t sequence = 0; sequence < total; ++sequence)
        {
            // Each packet is built on the feeder thread and moved into the posted handler, so the
            // server's thread only forwards it.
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
        // ASSERT stops at the first gap, since one missed packet would shift every later
        // comparison.
        ASSERT_EQ (message, *packet (expected)) << "the quick browser missed or reordered packet " << expected;
        ++expected;
    }
    feeder.join();

    juce::var status;
    // The counters are read on the server's thread, after the feeder has joined, so every send has
    // already run.
    onServer ([&] {
        // Only the slow browser lost packets, and it holds no more than its queue.
        const auto& counters = server->getCounters();
        EXPECT_GT (counters.packetsDropped.load(), 0u);
        // Drops cannot exceed the packets sent, which bounds them to a single browser's losses if
        // only one browser fell behind.
        EXPECT_LE (counters.packetsDropped.load(), (uint64_t) total);
    });
    // status.json reports the queue limit and each browser's queue length, which lets the test
    // check the bound without touching the server's internals.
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

    // A name of 5000 characters makes one message larger than the server takes, so the server must
    // close this browser with the too-big code.
    rude.say (R"({"type":"name","name":")" + std::string (5000, 'x') + "\"}");
    bool binary = false;
    // Reading continues past any news still queued until the close frame arrives.
    while (! rude.closed)
        rude.next (binary);
    EXPECT_EQ (rude.closeReason, websocket::close_code::too_big);

    // The other browser must still be served and heard afterwards, so the failure stays with one
    // connection.
    polite.say (R"({"type":"name","name":"Still here"})");
    EXPECT_TRUE (eventually ([&] { return getRelayName() == "Web: Still here"; }, 3000)) << getRelayName();
}

TEST_F (ServerFixture, SilentConnectionsTimeOutAndAFloodIsRefusedWithoutGrowing)
{
    WebServer::Settings settings;
    // Four browsers plus four other connections allow at most eight sockets at once; of 200 silent
    // connections, about 192 should be refused.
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
        // Connect errors are ignored, since the server may reset a refused connection at any time.
        flood.back().connect ({ net::ip::make_address ("127.0.0.1"), port }, ignored);
    }

    // The threshold of 190 leaves room for the eight admitted connections and a few still being
    // accepted when the check runs.
    EXPECT_TRUE (eventually ([&] { return server->getCounters().refusedConnections.load() >= 190; }, 5000))
        << server->getCounters().refusedConnections.load();
    EXPECT_LE (server->getCounters().connections.load(), 8);

    // The ones let in time out, and the server serves again.
    EXPECT_TRUE (eventually ([&] { return server->getCounters().connections.load() == 0; }, 5000));
    // The client sockets are closed only after the admitted ones have timed out, so the zero count
    // shows the server's one-second request timeout at work and not the client hanging up.
    flood.clear();
    EXPECT_EQ (fetch (port, http::verb::get, "/").first, 200);
}

TEST_F (ServerFixture, WithACertificateItServesHttpsOnly)
{
    // openssl writes an unencrypted key (-nodes) and a self-signed certificate for localhost into
    // two temporary files, which are deleted when the test ends.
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
    // The client context sets no verification, which is why the self-signed certificate is
    // accepted.
    net::ssl::context tls (net::ssl::context::tls_client);
    beast::ssl_stream<beast::tcp_stream> stream (client, tls);
    beast::get_lowest_layer (stream).connect (tcp::endpoint { net::ip::make_address ("127.0.0.1"), port });
    stream.handshake (net::ssl::stream_base::client);
    http::request<http::empty_body> request { http::verb::get, "/", 11 };
    request.set (http::field::host, "localhost:" + std::to_string (port));
    http::write (stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read (stream, buffer, response);
    EXPECT_EQ (response.result_int(), 200u);
    EXPECT_NE (response.body().find ("app.js"), std::string::npos);

    // The page's secure WebSocket, from its own https origin only.
    const auto openSecureWebSocket = [&] (const std::string& origin) {
        beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws (client, tls);
        beast::get_lowest_layer (ws).connect (tcp::endpoint { net::ip::make_address ("127.0.0.1"), port });
        ws.next_layer().handshake (net::ssl::stream_base::client);
        ws.set_option (websocket::stream_base::decorator (
            [origin] (websocket::request_type& upgrade) { upgrade.set (http::field::origin, origin); }));
        beast::error_code error;
        ws.handshake ("localhost:" + std::to_string (port), "/ws", error);
        return ! error.failed();
    };
    EXPECT_TRUE (openSecureWebSocket ("https://localhost:" + std::to_string (port)));
    // Same host and port but plain http as the origin must be refused, as must an unrelated https
    // origin.
    EXPECT_FALSE (openSecureWebSocket ("http://localhost:" + std::to_string (port)));
    EXPECT_FALSE (openSecureWebSocket ("https://evil.example"));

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
    // The server is built without the fixture, since start is expected to fail and there is no
    // thread to run.
    WebServer server (context, settings);
    std::string error;
    EXPECT_FALSE (server.start (error));
    // The error text must name the missing file so the user can see which path is wrong.
    EXPECT_NE (error.find ("/nonexistent/cert.pem"), std::string::npos) << error;
}

//==============================================================================
// The news under churn, and what a browser joining late is told.

namespace
{
/** Every message until the connection has been quiet for a second: the
    latest text message of each type, and counts. */
std::map<std::string, juce::var> latestNews (Browser& browser, int& listenersMessages, int& packets)
{
    // Keyed by message type, a later message replaces an earlier one, so only the latest of each
    // kind is kept.
    std::map<std::string, juce::var> latest;
    for (;;)
    {
        beast::flat_buffer buffer;
        bool done = false, failed = false;
        // The handler only records completion; it runs inside run_for below on this thread.
        browser.ws.async_read (buffer, [&] (beast::error_code error, size_t) {
            done = true;
            failed = error.failed();
        });
        // restart is needed because the previous run_for left the context stopped.
        browser.context.restart();
        browser.context.run_for (std::chrono::seconds (1));
        // No message within a second counts as quiet; the read is cancelled and run() lets its
        // handler finish before returning, since the handler refers to locals of this frame.
        if (! done)
        {
            beast::get_lowest_layer (browser.ws).cancel();
            browser.context.run();
            return latest;
        }
        // A failed read, such as a closed connection, also ends the collection with what was
        // gathered.
        if (failed)
            return latest;
        // Audio is only counted; its content is checked elsewhere.
        if (browser.ws.got_binary())
        {
            ++packets;
            continue;
        }
        const auto message = beast::buffers_to_string (buffer.data());
        const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (message.data(), (int) message.size()));
        const auto type = parsed["type"].toString().toStdString();
        // Every listeners message is counted, not just the latest, to measure how often the list
        // was sent.
        listenersMessages += type == "listeners" ? 1 : 0;
        latest[type] = parsed;
    }
}
} // namespace

TEST_F (ServerFixture, NameChurnLeavesAnotherBrowsersAudioWholeAndItsNewsComplete)
{
    startServer();
    // The listener reads nothing until the end, so whatever the server kept for it piles up and is
    // collected at the end by latestNews.
    Browser listener (port, 4096); // reads nothing until the end
    Browser churner (port);
    ASSERT_TRUE (churner.waitFor ("welcome").isObject());
    ASSERT_TRUE (eventually ([&] { return server->getCounters().browsers.load() == 2; }, 2000));

    // Counted from here, so name changes made while the browsers were connecting are excluded.
    const int relayNamesBefore = relayNameChanges.load();

    // Hundreds of name changes a second for two seconds; halfway through, when
    // the listener's buffers are full, the plug-in's news and a little audio
    // (well within the queue) come through.
    const auto churn = [&] (int from, int to) {
        // 800 names with a 10 ms sleep after every fourth one take about two seconds, roughly 400
        // names a second.
        for (int i = from; i < to; ++i)
        {
            churner.say (R"({"type":"name","name":"churn )" + std::to_string (i) + "\"}");
            if (i % 4 == 3)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    };
    churn (0, 400);
    onServer ([this] {
        server->setPlugin ("Studio");
        server->setState ("streaming");
        // The stream starts at 44100 but the measured rate is then set to 48000, so the listener
        // must end up with 48000 as the rate.
        server->startStream (2, 44100);
        server->setRate (48000);
        server->setRegion ("Bridge");
    });
    // Twenty packets are far below the queue, so the listener must receive every one of them
    // despite the churn.
    for (uint32_t sequence = 0; sequence < 20; ++sequence)
        onServer ([&] { server->sendAudio (packet (sequence)); });
    churn (400, 800);
    // Taken right after the churn, before the listener's messages are drained.
    const int relayNamesAfterChurn = relayNameChanges.load() - relayNamesBefore;

    int listenersMessages = 0, packets = 0;
    const auto news = latestNews (listener, listenersMessages, packets);
    EXPECT_EQ (packets, 20);
    ASSERT_EQ (news.count ("plugin"), 1u);
    EXPECT_EQ (news.at ("plugin")["name"].toString(), "Studio");
    ASSERT_EQ (news.count ("state"), 1u);
    EXPECT_EQ (news.at ("state")["state"].toString(), "streaming");
    ASSERT_EQ (news.count ("stream"), 1u);
    EXPECT_EQ ((int) news.at ("stream")["channels"], 2);
    ASSERT_EQ (news.count ("rate"), 1u);
    EXPECT_EQ ((double) news.at ("rate")["rate"], 48000.0);
    ASSERT_EQ (news.count ("region"), 1u);
    EXPECT_EQ (news.at ("region")["name"].toString(), "Bridge");
    ASSERT_EQ (news.count ("listeners"), 1u);
    // The list may have been coalesced, but the last one sent must carry the final name.
    EXPECT_EQ (news.at ("listeners")["names"][0].toString(), "churn 799"); // the latest name, in the end

    // The list and the plug-in's hello follow at a few a second, not at the churner's pace.
    EXPECT_LT (listenersMessages, 100);
    EXPECT_LT (relayNamesAfterChurn, 100) << "the relay's name was changed for every name the churner sent";
}

TEST_F (ServerFixture, TheRateIsToldForEveryStreamAndNotBeforeItSettles)
{
    startServer();
    onServer ([this] {
        // The first stream has no rate yet; 44100 is measured, then the stream is prepared again,
        // which resets the rate to unknown.
        server->startStream (2, 0);
        server->setRate (44100);
        server->startStream (2, 44100); // prepared again: a new stream, not yet measured
    });

    Browser late (port);
    const auto welcome = late.waitFor ("welcome");
    // A late browser must see 0 for the rate, meaning not yet measured, not the previous stream's
    // 44100.
    EXPECT_EQ ((double) welcome["rate"], 0.0) << "a browser joining a new stream was told the last stream's rate";
    EXPECT_EQ ((int) welcome["channels"], 2);

    // Setting the same rate again must still be sent, because it is the first rate of the new
    // stream.
    onServer ([this] { server->setRate (44100); }); // settled again, at the same rate
    EXPECT_EQ ((double) late.waitFor ("rate")["rate"], 44100.0);
    onServer ([this] {
        // A new stream with one channel is announced first, then its rate once set.
        server->startStream (1, 44100);
        server->setRate (48000);
    });
    const auto stream = late.waitFor ("stream");
    EXPECT_EQ ((int) stream["channels"], 1);
    EXPECT_EQ ((double) late.waitFor ("rate")["rate"], 48000.0);
}

TEST_F (ServerFixture, ALateBrowserGetsTheRegionAndAnotherPluginsNewsIsForgotten)
{
    startServer();
    onServer ([this] {
        server->setPlugin ("Studio");
        server->startStream (2, 48000);
        server->setRate (48000);
        server->setRegion ("Verse 2");
    });
    Browser late (port);
    const auto welcome = late.waitFor ("welcome");
    EXPECT_EQ (welcome["region"].toString(), "Verse 2");
    EXPECT_EQ (welcome["plugin"].toString(), "Studio");

    // forgetPlugin must clear the plug-in name and the region for connected browsers, each as its
    // own message.
    onServer ([this] { server->forgetPlugin(); });
    EXPECT_EQ (late.waitFor ("plugin")["name"].toString(), "");
    EXPECT_EQ (late.waitFor ("region")["name"].toString(), "");

    Browser later (port);
    const auto cleared = later.waitFor ("welcome");
    EXPECT_EQ (cleared["plugin"].toString(), "");
    EXPECT_EQ (cleared["region"].toString(), "");
    // The rate is cleared along with the plug-in, so a later welcome carries none of the old
    // stream.
    EXPECT_EQ ((double) cleared["rate"], 0.0);
}

TEST_F (ServerFixture, ABrowserHearsAHeartbeatWhileThePluginIsIdle)
{
    reruduz::web::WebServer::Settings settings;
    // A 200 ms interval lets three heartbeats arrive well within the waits, with no plug-in
    // activity at all.
    settings.heartbeatInterval = std::chrono::milliseconds (200);
    startServer (settings);
    Browser browser (port);
    ASSERT_TRUE (browser.waitFor ("welcome").isObject());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (browser.waitFor ("heartbeat").isObject()) << "heartbeat " << i;
}

//==============================================================================
// Stopping, and running out of file descriptors.

TEST_F (ServerFixture, StoppingWith32BrowsersSaysGoodbyeToEachAndEnds)
{
    startServer();
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < 32; ++i)
    {
        // Eight phones of four browsers each.
        const auto from = "127.0.0." + std::to_string (40 + i / 4);
        browsers.push_back (std::make_unique<Browser> (port, from, "127.0.0.1:" + std::to_string (port), ""));
        ASSERT_TRUE (browsers.back()->waitFor ("welcome").isObject()) << i;
    }
    // Some audio is queued so that the stop has to close connections that still have outgoing
    // data.
    for (uint32_t sequence = 0; sequence < 10; ++sequence)
        onServer ([&] { server->sendAudio (packet (sequence)); });

    // The browsers answer the close frames on threads of their own.
    std::vector<std::thread> readers;
    // Each reader uses only its own browser, so the threads share nothing; stopServer's close
    // handshake needs every browser to answer.
    for (auto& browser : browsers)
        readers.emplace_back ([&b = *browser] {
            bool binary = false;
            while (! b.closed)
                b.next (binary);
        });
    EXPECT_TRUE (stopServer());
    for (auto& reader : readers)
        reader.join();
    for (const auto& browser : browsers)
        EXPECT_EQ (browser->closeReason, websocket::close_code::going_away);
    EXPECT_EQ (server->getCounters().connections.load(), 0);
    EXPECT_EQ (server->getCounters().browsers.load(), 0);
}

TEST_F (ServerFixture, StoppingCutsOffABrowserThatNeverAnswers)
{
    reruduz::web::WebServer::Settings settings;
    // The silent browser never answers the close, so the stop must finish once the 300 ms grace
    // runs out, well within stopServer's ten-second wait.
    settings.stopGrace = std::chrono::milliseconds (300);
    startServer (settings);
    Browser silent (port); // never reads again
    ASSERT_TRUE (silent.waitFor ("welcome").isObject());
    EXPECT_TRUE (stopServer());
    EXPECT_EQ (server->getCounters().connections.load(), 0);
}

TEST_F (ServerFixture, OutOfFileDescriptorsItWaitsInsteadOfSpinningAndServesAgain)
{
    startServer();
    ASSERT_EQ (fetch (port, http::verb::get, "/").first, 200);

    // Sockets made first, the descriptor limit lowered to what is open, then
    // connected: the server's accepts fail for want of a descriptor.
    net::io_context clients;
    // The sockets are opened while descriptors are still free, so connecting them later needs no
    // new descriptor on the client side.
    std::vector<tcp::socket> waiting;
    for (int i = 0; i < 8; ++i)
    {
        waiting.emplace_back (clients);
        waiting.back().open (tcp::v4());
    }
    rlimit original {};
    ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &original), 0);
    // The highest descriptor in use is read from /proc/self/fd, which lists this process's open
    // descriptors.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
        highest = std::max (highest, std::stoi (entry.path().filename().string()));
    std::vector<int> gapFillers; // no free descriptor below the limit either
    // Every free descriptor at or below the highest is filled with /dev/null; the first one above
    // it is closed again, and the loop stops there.
    for (int fd = ::open ("/dev/null", O_RDONLY); fd >= 0; fd = ::open ("/dev/null", O_RDONLY))
    {
        if (fd > highest)
        {
            ::close (fd);
            break;
        }
        gapFillers.push_back (fd);
    }
    rlimit lowered = original;
    // With the soft limit one above the highest descriptor and none free below, the server's
    // accept has no descriptor left to return.
    lowered.rlim_cur = (rlim_t) highest + 1;
    ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &lowered), 0);

    for (auto& socket : waiting)
    {
        beast::error_code ignored;
        socket.connect ({ net::ip::make_address ("127.0.0.1"), port }, ignored);
    }
    // CPU time is measured over the second in which the accepts keep failing.
    rusage before {}, after {};
    getrusage (RUSAGE_SELF, &before);
    std::this_thread::sleep_for (std::chrono::seconds (1));
    getrusage (RUSAGE_SELF, &after);
    const auto errors = server->getCounters().acceptErrors.load();
    // The limit is restored before the gap fillers are closed, so descriptors exist again once the
    // measurements are taken.
    ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &original), 0);
    for (const int fd : gapFillers)
        ::close (fd);

    const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec / 1e6; };
    // User plus system time for the whole process over that second; an accept loop that retried
    // without waiting would use close to a full second.
    const double cpu = seconds (after.ru_utime) + seconds (after.ru_stime) - seconds (before.ru_utime) - seconds (before.ru_stime);
    EXPECT_GT (errors, 0u);
    // Some errors show the accepts did fail; fewer than 100 in a second shows the server waited
    // between attempts.
    EXPECT_LT (errors, 100u) << "the accept loop spun";
    EXPECT_LT (cpu, 0.5) << "a second out of descriptors cost " << cpu << " s of CPU";

    // Descriptors free again: the waiting connections and new ones are served.
    waiting.clear();
    // The server may need a moment to retry its accept, and fetch can throw while it does, so
    // failures count as not yet.
    EXPECT_TRUE (eventually (
        [&] {
            try
            {
                return fetch (port, http::verb::get, "/").first == 200;
            }
            catch (const std::exception&)
            {
                return false;
            }
        },
        3000));
}
