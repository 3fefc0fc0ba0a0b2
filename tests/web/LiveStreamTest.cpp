// The relay's /live.opus, /live.mp3 and /live.flac on real loopback sockets:
// endless HTTP responses of the encoded stream, decoded by ffmpeg; and a
// listener that reads nothing, cut off without holding anyone back.

#include "Decoded.h"
#include "PacketSource.h"
#include "ServerFixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

using namespace reruduz::broadcast;
using namespace reruduz::broadcast::testing;
using testing_support::eventually;
using testing_support::ServerFixture;
using tcp = boost::asio::ip::tcp;

namespace
{
/** A player's side of /live.*: one request, then the body until the close. */
class LiveListener
{
public:
    // The receive buffer size is set before connecting, so it holds for the whole connection. The
    // request is sent at once; reading is left to headers() and body().
    LiveListener (uint16_t port, const std::string& target, const char* method = "GET", int receiveBufferBytes = 0)
    {
        socket.open (tcp::v4());
        if (receiveBufferBytes > 0)
            socket.set_option (boost::asio::socket_base::receive_buffer_size (receiveBufferBytes));
        socket.connect ({ boost::asio::ip::make_address ("127.0.0.1"), port });
        const auto request = std::string (method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port)
                             + "\r\n\r\n";
        boost::asio::write (socket, boost::asio::buffer (request));
    }

    /** The status line and headers. */
    std::string headers()
    {
        boost::system::error_code error;
        // read_until may read past the blank line; what follows it stays in received and begins
        // the body. On an error end is 0 and the head is empty.
        const auto end = boost::asio::read_until (socket, boost::asio::dynamic_buffer (received), "\r\n\r\n", error);
        auto head = received.substr (0, end);
        received.erase (0, end);
        return head;
    }

    /** Everything up to the server's close. */
    std::string body()
    {
        boost::system::error_code error;
        // Reads until the server closes; the end-of-file this gives is expected, so the error is
        // not checked. Bytes left over from headers() are part of the result.
        boost::asio::read (socket, boost::asio::dynamic_buffer (received), error);
        return received;
    }

private:
    boost::asio::io_context io;
    tcp::socket socket { io };
    std::string received;
};

// Settings every test here starts from.
EncodedStream::Settings testSettings()
{
    EncodedStream::Settings settings;
    settings.mostPacketsWaiting = 100000; // fed faster than real time
    return settings;
}

// Waits up to 20 s for each listed format to reach the frame count; on a time-out it prints every
// format's count and FLAC's drops and problem, and the comma operator yields false.
bool allEncoded (Broadcast& encoded, std::initializer_list<StreamFormat> formats, int64_t frames)
{
    return eventually ([&] {
        for (auto format : formats)
            if (encoded.stream (format).getCounts().framesEncoded.load() < frames)
                return false;
        return true;
    }, 20000) || (std::cerr << "encoded: opus " << encoded.stream (StreamFormat::opus).getCounts().framesEncoded.load()
                            << " mp3 " << encoded.stream (StreamFormat::mp3).getCounts().framesEncoded.load()
                            << " flac " << encoded.stream (StreamFormat::flac).getCounts().framesEncoded.load()
                            << " dropped " << encoded.stream (StreamFormat::flac).getCounts().droppedPackets.load()
                            << " problem " << encoded.stream (StreamFormat::flac).getProblem() << "\n", false);
}
} // namespace

// The test waits until each stream counts its listener before feeding, so no listener misses the
// start.
TEST_F (ServerFixture, LiveListenersGetEachFormatWholeAndDecodable)
{
    Broadcast encoded (testSettings());
    encodedStreams = &encoded;
    startServer();

    LiveListener opus (port, "/live.opus"), mp3 (port, "/live.mp3?at=1"), flac (port, "/live.flac");
    EXPECT_NE (opus.headers().find ("Content-Type: audio/ogg; codecs=opus"), std::string::npos);
    EXPECT_NE (mp3.headers().find ("Content-Type: audio/mpeg"), std::string::npos);
    const auto flacHeaders = flac.headers();
    EXPECT_EQ (flacHeaders.rfind ("HTTP/1.1 200 OK\r\n", 0), 0u) << flacHeaders;
    EXPECT_NE (flacHeaders.find ("Content-Type: audio/ogg; codecs=flac"), std::string::npos);
    EXPECT_EQ (flacHeaders.find ("Content-Length"), std::string::npos) << "an endless body";
    ASSERT_TRUE (eventually ([&] {
        return encoded.stream (StreamFormat::opus).getListenerCount() == 1 && encoded.stream (StreamFormat::mp3).getListenerCount() == 1
               && encoded.stream (StreamFormat::flac).getListenerCount() == 1;
    }, 5000));

    const PacketSource source (48000, 2, 3.0);
    for (uint32_t i = 0; i < source.packetCount(); ++i)
        encoded.feed (source.packet (i), 48000);
    // 3 s at 48 kHz stereo, fed as fast as possible, then waited for in each encoder.
    ASSERT_TRUE (allEncoded (encoded, { StreamFormat::opus, StreamFormat::mp3, StreamFormat::flac },
                             (int64_t) source.packetCount() * 128));
    encoded.stop(); // ends the responses

    const auto lossless = decodeWithFfmpeg (flac.body(), "ogg", 2, true);
    EXPECT_EQ (lossless.errors, "");
    ASSERT_EQ (lossless.frames(), source.packetCount() * 128);
    const auto reference = clipped (source.signal);
    for (size_t i = 0; i < lossless.integers.size(); ++i)
        ASSERT_EQ (lossless.integers[i], std::min (8388607L, std::lrint (reference[i] * 8388608.0))) << "sample " << i;

    for (auto* listener : { &opus, &mp3 })
    {
        const auto decoded = decodeWithFfmpeg (listener->body(), listener == &opus ? "opus" : "mp3", 2);
        EXPECT_EQ (decoded.errors, "");
        // Lossy codecs delay and alter the signal, so each channel is compared by correlation
        // after the lag that best aligns it.
        const auto lag = bestLag (reference, 2, decoded, 4096);
        EXPECT_GE (correlation (reference, 2, 0, decoded, 0, lag, 4800, 4800 * 25), 0.99);
        EXPECT_GE (correlation (reference, 2, 1, decoded, 1, lag, 4800, 4800 * 25), 0.99);
    }
}

// HEAD gets the headers and then the close, and never registers as a listener; only the exact
// lower-case names are served, and other methods get 405.
TEST_F (ServerFixture, LiveAnswersHeadAndOnlyItsOwnNames)
{
    Broadcast encoded (testSettings());
    encodedStreams = &encoded;
    startServer();

    LiveListener head (port, "/live.mp3", "HEAD");
    EXPECT_NE (head.headers().find ("Content-Type: audio/mpeg"), std::string::npos);
    EXPECT_EQ (head.body(), "") << "headers only, then the close";
    EXPECT_EQ (encoded.stream (StreamFormat::mp3).getListenerCount(), 0);

    for (const char* target : { "/live.ogg", "/live.OPUS", "/live.", "/live.opus/x", "/live" })
        EXPECT_EQ (testing_support::fetch (port, testing_support::http::verb::get, target).first, 404) << target;
    EXPECT_EQ (testing_support::fetch (port, testing_support::http::verb::post, "/live.opus").first, 405);
}

// With longestWait at 1 s, the stuck listener's 4096-byte receive buffer soon fills with 24-bit
// FLAC.
TEST_F (ServerFixture, ALiveListenerThatReadsNothingIsCutOffAndHoldsNobodyBack)
{
    auto settings = testSettings();
    settings.longestWait = std::chrono::seconds (1);
    Broadcast encoded (settings);
    encodedStreams = &encoded;
    startServer();

    LiveListener stuck (port, "/live.flac", "GET", 4096), keen (port, "/live.flac");
    keen.headers();
    ASSERT_TRUE (eventually ([&] { return encoded.stream (StreamFormat::flac).getListenerCount() == 2; }, 5000));
    std::string keenBytes;
    // body() blocks until the close, so the keen listener reads on its own thread, started before
    // feeding so it drains as the data comes.
    std::thread reader ([&] { keenBytes = keen.body(); });

    // Four seconds in real time: 24-bit FLAC fills the stuck one's buffers.
    const PacketSource source (48000, 2, 4.0);
    const auto& counts = encoded.stream (StreamFormat::flac).getCounts();
    // 15 packets of 128 frames are 1920 frames, 40 ms at 48 kHz: with the sleep, the feed runs at
    // real time.
    for (uint32_t i = 0; i < source.packetCount(); i += 15)
    {
        for (uint32_t j = i; j < std::min<uint32_t> (i + 15, (uint32_t) source.packetCount()); ++j)
            encoded.feed (source.packet (j), 48000);
        std::this_thread::sleep_for (std::chrono::milliseconds (40));
    }
    ASSERT_TRUE (allEncoded (encoded, { StreamFormat::flac }, (int64_t) source.packetCount() * 128));
    // Exactly one listener is cut off, and the keen one is still counted.
    EXPECT_EQ (counts.listenersCutOff.load(), 1);
    EXPECT_TRUE (eventually ([&] { return encoded.stream (StreamFormat::flac).getListenerCount() == 1; }, 2000));
    // Stopping closes the keen response, which lets the reader thread return.
    encoded.stop();
    reader.join();

    const auto decoded = decodeWithFfmpeg (keenBytes, "ogg", 2, true);
    EXPECT_EQ (decoded.errors, "");
    EXPECT_EQ (decoded.frames(), source.packetCount() * 128) << "the keen listener got all of it";
}
