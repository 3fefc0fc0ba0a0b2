#pragma once

#include "EncodedStream.h"
#include "Hub.h"
#include "SessionCommon.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace reruduz::web
{

/** One listener of an encoded stream at /live.<format>: an endless HTTP
    response carrying the stream's pieces as they are made, for an <audio>
    element that keeps playing with the screen off. What the listener has
    not taken waits in its Subscription, which cuts it off when it falls too
    far behind; the end of the stream (a new rate or channel count) ends the
    response, and the player starts over. */
/** About a second of 24-bit FLAC, or eight of Opus (the kernel doubles it). */
constexpr int liveSendBufferBytes = 128 * 1024;

template <class Stream>
class LiveSession : public Connection, public std::enable_shared_from_this<LiveSession<Stream>>
{
public:
    LiveSession (Stream&& s, std::shared_ptr<Hub> h, ConnectionSlot&& sl, broadcast::EncodedStream& encoded)
        : stream (std::move (s)), hub (std::move (h)), slot (std::move (sl)), source (encoded)
    {
        slot.attach (this);
    }

    ~LiveSession() override
    {
        if (subscription != nullptr)
            subscription->cancel();
    }

    using std::enable_shared_from_this<LiveSession<Stream>>::shared_from_this;
    using std::enable_shared_from_this<LiveSession<Stream>>::weak_from_this;

    void run (bool headOnly)
    {
        auto& socket = beast::get_lowest_layer (stream);
        socket.expires_never(); // a listener listens as long as it likes
        beast::error_code ignored;
        socket.socket().set_option (tcp::no_delay (true), ignored);
        // What the listener has not taken waits in its subscription, which
        // knows how old it is, rather than in a large kernel buffer.
        socket.socket().set_option (net::socket_base::send_buffer_size (liveSendBufferBytes), ignored);

        // No length and no chunks: the body is everything until the close,
        // which every player reads.
        pending = "HTTP/1.1 200 OK\r\n"
                  "Server: reruduz-web\r\n"
                  "Content-Type: " + std::string (broadcast::contentTypeOf (source.getFormat())) + "\r\n"
                  "Cache-Control: no-cache, no-store\r\n"
                  "X-Content-Type-Options: nosniff\r\n"
                  "Access-Control-Allow-Origin: *\r\n"
                  "Connection: close\r\n\r\n";
        ended = headOnly;
        if (! headOnly)
        {
            std::weak_ptr<LiveSession> weak = shared_from_this();
            subscription = source.subscribe ([weak] {
                if (auto self = weak.lock())
                    net::post (self->stream.get_executor(), [self] { self->pump(); });
            });
        }
        pump();
        readUntilClosed();
    }

    void closeGracefully() override { closeNow(); }

    void closeNow() override
    {
        if (subscription != nullptr)
            subscription->cancel();
        beast::error_code ignored;
        beast::get_lowest_layer (stream).socket().close (ignored);
    }

private:
    /** A listener sends nothing more; reading tells when it leaves, and the
        read outstanding keeps this session alive while it listens. */
    void readUntilClosed()
    {
        stream.async_read_some (net::buffer (discarded), [self = shared_from_this()] (beast::error_code error, size_t) {
            if (error)
                return self->closeNow();
            self->readUntilClosed();
        });
    }

    /** On the connection's strand: sends whatever waits, one write at a time. */
    void pump()
    {
        // Too far behind: let go at once, even with a write outstanding that
        // a listener who reads nothing would never finish.
        if (subscription != nullptr && subscription->wasCutOff())
            return closeNow();
        if (writing)
            return;
        if (subscription != nullptr)
        {
            for (const auto& piece : subscription->take())
                pending += *piece;
            ended = ended || subscription->hasEnded();
        }
        if (pending.empty())
        {
            if (ended)
                shutDown();
            return;
        }

        writing = true;
        sending.swap (pending);
        pending.clear();
        net::async_write (stream, net::buffer (sending), [self = shared_from_this()] (beast::error_code error, size_t) {
            self->writing = false;
            self->sending.clear();
            if (error)
                return self->closeNow();
            self->pump();
        });
    }

    void shutDown()
    {
        if (subscription != nullptr)
            subscription->cancel();
        shutDownSending (stream, shared_from_this());
    }

    Stream stream;
    std::shared_ptr<Hub> hub;
    ConnectionSlot slot;
    broadcast::EncodedStream& source;
    std::shared_ptr<broadcast::Subscription> subscription;
    std::string pending, sending;
    std::array<char, 512> discarded;
    bool writing = false, ended = false;
};

} // namespace reruduz::web
