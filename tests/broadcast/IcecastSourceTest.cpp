// The relay's source to a real Icecast server (Debian's icecast2): what a
// listener of the mount hears, and a refusal said plainly without a storm of
// retries.

#include "Decoded.h"
#include "Eventually.h"
#include "IcecastServer.h"
#include "PacketSource.h"

#include "IcecastSource.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace reruduz::broadcast;
using namespace reruduz::broadcast::testing;
using testing_support::eventually;
using tcp = boost::asio::ip::tcp;

namespace
{
uint16_t freePort()
{
    boost::asio::io_context io;
    tcp::acceptor probe (io, { boost::asio::ip::make_address ("127.0.0.1"), 0 });
    return probe.local_endpoint().port();
}

/** A listener of an Icecast mount: the body until the server closes it. */
std::string listenTo (uint16_t port, const std::string& mount, std::atomic<bool>& connected)
{
    boost::asio::io_context io;
    tcp::socket socket (io);
    socket.connect ({ boost::asio::ip::make_address ("127.0.0.1"), port });
    const auto request = "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write (socket, boost::asio::buffer (request));
    connected = true;
    std::string received;
    boost::system::error_code error;
    boost::asio::read (socket, boost::asio::dynamic_buffer (received), error);
    const auto body = received.find ("\r\n\r\n");
    return body == std::string::npos ? std::string() : received.substr (body + 4);
}

/** A page of the server, e.g. its status as JSON. */
std::string fetch (uint16_t port, const std::string& path)
{
    std::atomic<bool> connected { false };
    return listenTo (port, path, connected);
}

EncodedStream::Settings formatSettings (StreamFormat format)
{
    EncodedStream::Settings settings;
    settings.format = format;
    return settings;
}

EncodedStream::Settings flacSettings()
{
    EncodedStream::Settings settings;
    settings.format = StreamFormat::flac;
    return settings;
}
} // namespace

TEST (IcecastSource, AListenerOfTheMountGetsTheStreamExactly)
{
    IcecastServer server (freePort());
    ASSERT_TRUE (server.waitUntilReady()) << server.errorLog();

    EncodedStream stream (flacSettings());
    IcecastSource source (stream, { "127.0.0.1", server.listenPort, "/mix.flac", "source", IcecastServer::sourcePassword });
    source.start();
    ASSERT_TRUE (eventually ([&] { return source.isConnected(); }, 10000)) << source.describe() << "\n" << server.errorLog();

    // The mount exists once its source has sent the headers.
    const PacketSource packets (48000, 2, 4.0);
    uint32_t next = 0;
    const auto feedFor = [&] (uint32_t count) {
        for (const auto end = std::min<uint32_t> (next + count, (uint32_t) packets.packetCount()); next < end; ++next)
            stream.feed (packets.packet (next), 48000);
        std::this_thread::sleep_for (std::chrono::milliseconds (40));
    };
    for (int i = 0; i < 10; ++i)
        feedFor (15);

    std::atomic<bool> listening { false };
    std::string heard;
    std::thread listener ([&] { heard = listenTo (server.listenPort, "/mix.flac", listening); });
    ASSERT_TRUE (eventually ([&] { return listening.load(); }, 5000));
    while (next < packets.packetCount())
        feedFor (15);
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    source.stop(); // the mount ends, and so does its listener's response
    listener.join();

    // From where the listener joined (with Icecast's burst), every sample exactly.
    const auto decoded = decodeWithFfmpeg (heard, "ogg", 2, true);
    EXPECT_EQ (decoded.errors, "");
    ASSERT_GT (decoded.frames(), 48000u) << "a second or more";
    const auto reference = clipped (packets.signal);
    const auto quantised = [&] (size_t i) { return (int32_t) std::min (8388607L, std::lrint (reference[i] * 8388608.0)); };
    size_t start = 0;
    while (start * 2 + 1 < reference.size()
           && (quantised (start * 2) != decoded.integers[0] || quantised (start * 2 + 1) != decoded.integers[1]))
        ++start;
    ASSERT_LT (start * 2 + 1, reference.size()) << "the first frame heard is none of the stream's";
    size_t differing = 0;
    for (size_t i = 0; i < decoded.integers.size() && start * 2 + i < reference.size(); ++i)
        differing += decoded.integers[i] != quantised (start * 2 + i) ? 1 : 0;
    EXPECT_EQ (differing, 0u) << "from frame " << start;
}

TEST (IcecastSource, AWrongPasswordIsSaidPlainlyAndNotRetriedAtOnce)
{
    IcecastServer server (freePort());
    ASSERT_TRUE (server.waitUntilReady()) << server.errorLog();

    EncodedStream stream (flacSettings());
    IcecastSource source (stream, { "127.0.0.1", server.listenPort, "/mix.flac", "source", "not-the-password" });
    source.start();
    ASSERT_TRUE (eventually ([&] { return source.describe().find ("refused") != std::string::npos; }, 10000)) << source.describe();
    std::this_thread::sleep_for (std::chrono::seconds (3));
    EXPECT_FALSE (source.isConnected());
    EXPECT_EQ (source.getConnects(), 0);
    EXPECT_NE (source.describe().find ("password"), std::string::npos) << source.describe();
    // One attempt, not a storm: libshout's login (which may knock several
    // times at once) in the first second or two, then nothing for 30 s.
    const auto log = server.errorLog();
    std::set<std::string> seconds;
    for (auto at = log.find ("invalid or missing password"); at != std::string::npos;
         at = log.find ("invalid or missing password", at + 1))
    {
        const auto line = log.rfind ('\n', at);
        seconds.insert (log.substr (line == std::string::npos ? 0 : line + 1, 22));
    }
    EXPECT_GE (seconds.size(), 1u) << log;
    EXPECT_LE (seconds.size(), 2u) << log;
}

TEST (IcecastSource, AMountAnotherSourceHoldsIsSaidPlainly)
{
    IcecastServer server (freePort());
    ASSERT_TRUE (server.waitUntilReady()) << server.errorLog();

    EncodedStream first (flacSettings()), second (flacSettings());
    IcecastSource holder (first, { "127.0.0.1", server.listenPort, "/mix.flac", "source", IcecastServer::sourcePassword });
    holder.start();
    ASSERT_TRUE (eventually ([&] { return holder.isConnected(); }, 10000)) << holder.describe();

    IcecastSource latecomer (second, { "127.0.0.1", server.listenPort, "/mix.flac", "source", IcecastServer::sourcePassword });
    latecomer.start();
    ASSERT_TRUE (eventually ([&] { return latecomer.describe().find ("refused") != std::string::npos; }, 10000))
        << latecomer.describe();
    EXPECT_NE (latecomer.describe().find ("mount"), std::string::npos) << latecomer.describe();
    EXPECT_EQ (latecomer.getConnects(), 0);
    EXPECT_TRUE (holder.isConnected()) << "the first source keeps its mount";
}

TEST (IcecastSource, ComesBackWithinSecondsWhenTheServerRestarts)
{
    const auto port = freePort();
    auto server = std::make_unique<IcecastServer> (port);
    ASSERT_TRUE (server->waitUntilReady()) << server->errorLog();

    EncodedStream stream (flacSettings());
    IcecastSource source (stream, { "127.0.0.1", port, "/mix.flac", "source", IcecastServer::sourcePassword });
    source.start();
    const PacketSource packets (48000, 2, 30.0);
    std::atomic<bool> feeding { true };
    std::thread feeder ([&] {
        // The plug-in's pace: the encoder has something to send throughout.
        for (uint32_t i = 0; feeding && i < packets.packetCount(); ++i)
        {
            stream.feed (packets.packet (i), 48000);
            std::this_thread::sleep_for (std::chrono::microseconds (2667));
        }
    });
    ASSERT_TRUE (eventually ([&] { return source.isConnected(); }, 10000)) << source.describe();

    server.reset(); // killed mid-stream
    ASSERT_TRUE (eventually ([&] { return ! source.isConnected(); }, 10000)) << source.describe();
    server = std::make_unique<IcecastServer> (port);
    ASSERT_TRUE (server->waitUntilReady()) << server->errorLog();
    const auto back = std::chrono::steady_clock::now();
    const bool reconnected = eventually ([&] { return source.isConnected() && source.getConnects() == 2; }, 15000);
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - back).count();
    feeding = false;
    feeder.join();
    ASSERT_TRUE (reconnected) << source.describe() << "\n" << server->errorLog();
    EXPECT_NE (source.describe().find ("again (connection 2)"), std::string::npos) << source.describe();
    // The back-off tops out at 2 s; a stall of this machine may add to it.
    EXPECT_LT (seconds, 5.0);
}

TEST (IcecastSource, AServerThatHangsUpMidStreamIsConnectedAgainEachTime)
{
    // An "Icecast" that takes each source, reads a little of its stream and
    // hangs up: plainly, or with a reset. This test's process does not ignore
    // SIGPIPE, as a host may not: the source's writes on the dead connections
    // must not end it.
    boost::asio::io_context io;
    tcp::acceptor acceptor (io, { boost::asio::ip::make_address ("127.0.0.1"), 0 });
    const auto port = acceptor.local_endpoint().port();
    constexpr int hangUps = 12;
    std::atomic<int> served { 0 };
    std::atomic<bool> done { false };
    acceptor.non_blocking (true); // so that a failed run ends instead of waiting in accept
    std::thread server ([&] {
        while (served < hangUps && ! done)
        {
            tcp::socket socket (io);
            boost::system::error_code error;
            acceptor.accept (socket, error);
            if (error)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
                continue;
            }
            socket.non_blocking (false);
            std::string request;
            boost::asio::read_until (socket, boost::asio::dynamic_buffer (request), "\r\n\r\n", error);
            if (request.find ("Authorization:") == std::string::npos)
            {
                // libshout asks first without its password, as Icecast expects.
                boost::asio::write (socket, boost::asio::buffer (std::string ("HTTP/1.0 401 Unauthorized\r\n\r\n")), error);
                continue;
            }
            boost::asio::write (socket, boost::asio::buffer (std::string ("HTTP/1.0 200 OK\r\n\r\n")), error);
            std::string stream (4096, '\0');
            boost::asio::read (socket, boost::asio::buffer (stream), error);
            if (served % 2 == 1)
                socket.set_option (boost::asio::socket_base::linger (true, 0), error);
            socket.close (error);
            ++served;
        }
    });

    EncodedStream stream (flacSettings());
    IcecastSource source (stream, { "127.0.0.1", port, "/mix.flac", "source", "secret" });
    source.start();
    const PacketSource packets (48000, 2, 30.0);
    for (uint32_t i = 0; served < hangUps && i < packets.packetCount(); ++i)
    {
        stream.feed (packets.packet (i), 48000);
        std::this_thread::sleep_for (std::chrono::microseconds (2667));
    }
    done = true;
    server.join();
    EXPECT_EQ (served.load(), hangUps) << source.describe();
    EXPECT_GE (source.getConnects(), hangUps) << source.describe();
    EXPECT_NE (source.describe().find ("again (connection"), std::string::npos) << source.describe();
}

TEST (IcecastSource, PublishesOverTlsAndChecksTheCertificate)
{
    const auto port = freePort(), tlsPort = freePort();
    IcecastServer server (port, tlsPort);
    ASSERT_TRUE (server.waitUntilReady()) << server.errorLog();

    EncodedStream trusted (flacSettings()), untrusted (flacSettings());
    IcecastSource::Settings settings { "127.0.0.1", tlsPort, "/mix.flac", "source", IcecastServer::sourcePassword };
    settings.tls = true;
    auto withoutCa = settings;
    withoutCa.mount = "/other.flac";
    settings.caFile = server.certificateFile();

    IcecastSource source (trusted, settings);
    source.start();
    ASSERT_TRUE (eventually ([&] { return source.isConnected(); }, 10000)) << source.describe() << "\n" << server.errorLog();
    EXPECT_NE (source.describe().find ("over TLS"), std::string::npos) << source.describe();

    // A certificate nobody vouches for is not talked to.
    IcecastSource doubtful (untrusted, withoutCa);
    doubtful.start();
    std::this_thread::sleep_for (std::chrono::seconds (3));
    EXPECT_EQ (doubtful.getConnects(), 0) << doubtful.describe();
    EXPECT_NE (doubtful.describe().find ("does not trust"), std::string::npos) << doubtful.describe();
    EXPECT_NE (doubtful.describe().find ("30 s"), std::string::npos) << "not tried again at once";
}

TEST (IcecastSource, RegionNamesBecomeTheTitleOnMp3MountsOnly)
{
    IcecastServer server (freePort());
    ASSERT_TRUE (server.waitUntilReady()) << server.errorLog();

    EncodedStream mp3 (formatSettings (StreamFormat::mp3)), opus (formatSettings (StreamFormat::opus));
    IcecastSource mp3Source (mp3, { "127.0.0.1", server.listenPort, "/mix.mp3", "source", IcecastServer::sourcePassword });
    IcecastSource opusSource (opus, { "127.0.0.1", server.listenPort, "/mix.opus", "source", IcecastServer::sourcePassword });
    mp3Source.start();
    opusSource.start();
    ASSERT_TRUE (eventually ([&] { return mp3Source.isConnected() && opusSource.isConnected(); }, 10000))
        << mp3Source.describe() << " / " << opusSource.describe();

    const PacketSource packets (48000, 2, 6.0);
    std::atomic<bool> feeding { true };
    std::thread feeder ([&] {
        for (uint32_t i = 0; feeding && i < packets.packetCount(); ++i)
        {
            mp3.feed (packets.packet (i), 48000);
            opus.feed (packets.packet (i), 48000);
            std::this_thread::sleep_for (std::chrono::microseconds (2667));
        }
    });
    mp3Source.setTitle ("Chorus");
    opusSource.setTitle ("Chorus");
    const bool titled = eventually ([&] { return fetch (server.listenPort, "/status-json.xsl").find ("\"title\":\"Chorus\"") != std::string::npos; }, 10000);
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    const auto status = fetch (server.listenPort, "/status-json.xsl");
    feeding = false;
    feeder.join();

    ASSERT_TRUE (titled) << status;
    // Only one mount has the title: the Ogg one keeps a single logical
    // stream, which browsers play on without stalling.
    const auto first = status.find ("\"title\":\"Chorus\"");
    EXPECT_EQ (status.find ("\"title\":\"Chorus\"", first + 1), std::string::npos) << status;
    const auto mp3Entry = status.find ("/mix.mp3"), opusEntry = status.find ("/mix.opus");
    ASSERT_NE (mp3Entry, std::string::npos) << status;
    ASSERT_NE (opusEntry, std::string::npos) << status;
    EXPECT_EQ (opus.getCounts().streamsStarted, 1) << "no new Ogg stream for the title";
}
