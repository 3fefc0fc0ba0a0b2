/*
 * Serves one accepted TCP or TLS connection. It reads HTTP requests one at a time and answers each
 * one, until the client ends the connection or a request hands the stream to another session. run
 * starts on the stream's executor and, over TLS, does the handshake first; then read, received and
 * write form a loop. Each request must pass the Host check before it is routed: "/ws" upgrades go
 * to a BrowserSession, "/live.<ext>" goes to a LiveSession when encoded streams exist, and any
 * other path is served from /status.json or the embedded files. After a handoff the stream and
 * slot have been moved away and no further read starts here.
 */
#pragma once

#include "BrowserSession.h"
#include "Hub.h"
#include "LiveSession.h"
#include "PageFiles.h"
#include "SessionCommon.h"

#include <boost/asio/dispatch.hpp>

#include <optional>

namespace reruduz::web
{

/** One HTTP connection: serves the embedded files and /status.json, or hands
    the connection to a BrowserSession when it asks for the WebSocket. Over
    https it first completes the TLS handshake. Every request must name the
    relay in its Host, and a WebSocket must come from the relay's own page
    (see Admission); anything else gets a plain 403. */
template <class Stream>
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession<Stream>>
{
public:
    // Chosen at compile time, so a plain TCP session has no handshake code at all.
    static constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

    template <class... StreamArgs>
    HttpSession (std::shared_ptr<Hub> h, ConnectionSlot&& s, StreamArgs&&... args)
        : stream (std::forward<StreamArgs> (args)...), hub (std::move (h)), slot (std::move (s))
    {
        slot.attach (this);
    }

    using std::enable_shared_from_this<HttpSession<Stream>>::shared_from_this;

    void run()
    {
        // Starts on the stream's executor, so the first handshake or read is issued from the same
        // executor as the handlers that follow.
        net::dispatch (stream.get_executor(), [self = shared_from_this()] {
            if constexpr (isTls)
            {
                // The handshake is bounded by the request timeout. On an error nothing holds the
                // session any more, and it closes.
                beast::get_lowest_layer (self->stream).expires_after (self->hub->settings.requestTimeout);
                self->stream.async_handshake (net::ssl::stream_base::server, [self] (beast::error_code error) {
                    if (! error)
                        self->read();
                });
            }
            else
            {
                self->read();
            }
        });
    }

    // A plain HTTP connection has no goodbye to send, so a graceful close is the same as an
    // immediate one.
    void closeGracefully() override { closeNow(); }

    void closeNow() override
    {
        beast::error_code ignored;
        beast::get_lowest_layer (stream).socket().close (ignored);
    }

private:
    void read()
    {
        // A parser reads only one message, so each request gets a fresh one. A header over 8 KiB
        // or a body over 1 KiB fails the read, and the connection closes.
        parser.emplace();
        parser->header_limit (8 * 1024);
        parser->body_limit (1024);
        // An idle keep-alive connection is closed soon after its response:
        // it would hold a place that a phone loading the page may need.
        const bool first = requests == 0;
        // With a 10 s request timeout and a 2 s keep-alive timeout, a client gets 10 s to send its
        // first request but only 2 s to send each later one.
        beast::get_lowest_layer (stream).expires_after (first ? hub->settings.requestTimeout : hub->settings.keepAliveTimeout);
        http::async_read (stream, buffer, *parser,
                          [self = shared_from_this()] (beast::error_code error, size_t) { self->received (error); });
    }

    void received (beast::error_code error)
    {
        // The client closed cleanly between requests; our sending side is shut down in turn.
        if (error == http::error::end_of_stream)
            return shutDown();
        if (error || hub->stopped)
            return; // timed out, too large or malformed: the connection just closes
        ++requests;

        auto request = parser->release();
        const auto path = pathOf (request.target());

        // Checked before any routing, so the WebSocket, the live streams and /status.json are all
        // refused for a foreign Host.
        if (! hub->admission.hostAllowed (request[http::field::host]))
        {
            ++hub->counters.refusedHost;
            return refuse (request, "this relay answers only to its own names and addresses\n");
        }

        // An upgrade to any other path falls through and is answered as an ordinary request.
        if (websocket::is_upgrade (request) && path == "/ws")
        {
            if (! hub->admission.originAllowed (request[http::field::origin]))
            {
                ++hub->counters.refusedOrigin;
                return refuse (request, "only the relay's own page may listen\n");
            }
            // The stream and slot are moved into the new session. No read is started here, so this
            // HttpSession is released when this handler returns.
            std::make_shared<BrowserSession<Stream>> (std::move (stream), hub, std::move (slot))->run (std::move (request));
            return;
        }

        // Without encoded streams, "/live.*" falls through to respond and finds no page file.
        if (const auto format = liveFormat (path); format && hub->encodedStreams != nullptr)
        {
            const bool head = request.method() == http::verb::head;
            if (request.method() != http::verb::get && ! head)
                return sendText (request, http::status::method_not_allowed, "text/plain", "GET only\n");
            auto& encoded = hub->encodedStreams->stream (*format);
            std::make_shared<LiveSession<Stream>> (std::move (stream), hub, std::move (slot), encoded)->run (head);
            return;
        }

        respond (request, path);
    }

    /** "/live.opus", "/live.mp3", "/live.flac": an encoded stream. */
    static std::optional<broadcast::StreamFormat> liveFormat (std::string_view path)
    {
        constexpr std::string_view prefix = "/live.";
        if (path.substr (0, prefix.size()) != prefix)
            return std::nullopt;
        const auto name = path.substr (prefix.size());
        const auto format = broadcast::formatNamed (name);
        // The name must also be the format's own extension, so that a name formatNamed accepts
        // under another spelling gives no stream.
        if (! format || broadcast::extensionOf (*format) != name)
            return std::nullopt;
        return format;
    }

    void refuse (const http::request<http::string_body>& request, std::string why)
    {
        auto response = std::make_shared<http::response<http::string_body>> (http::status::forbidden, request.version());
        addCommonHeaders (*response);
        response->set (http::field::content_type, "text/plain; charset=utf-8");
        // keep_alive(false) makes need_eof true, so write shuts the connection down after the 403
        // instead of reading another request.
        response->keep_alive (false);
        response->body() = std::move (why);
        response->prepare_payload();
        write (response);
    }

    void respond (const http::request<http::string_body>& request, std::string_view path)
    {
        const bool head = request.method() == http::verb::head;
        if (request.method() != http::verb::get && ! head)
            return sendText (request, http::status::method_not_allowed, "text/plain", "GET only\n");

        if (path == "/status.json")
            return sendText (request, http::status::ok, "application/json", hub->statusJson());

        const auto* file = findPageFile (path);
        if (file == nullptr)
            return sendText (request, http::status::not_found, "text/plain", "not found\n");

        // span_body points at the embedded file's bytes, so the file is sent without being copied
        // into the response.
        auto response = std::make_shared<http::response<http::span_body<const char>>> (http::status::ok, request.version());
        addCommonHeaders (*response);
        response->set (http::field::content_type, file->contentType);
        response->keep_alive (request.keep_alive());
        if (! head)
            response->body() = { file->data, (size_t) file->size };
        response->prepare_payload();
        // prepare_payload on the empty HEAD body would set Content-Length to 0; it is set to the
        // file's size so that HEAD reports what a GET would return.
        if (head)
            response->content_length ((uint64_t) file->size);
        write (response);
    }

    void sendText (const http::request<http::string_body>& request, http::status status, const char* type, std::string text)
    {
        auto response = std::make_shared<http::response<http::string_body>> (status, request.version());
        addCommonHeaders (*response);
        response->set (http::field::content_type, type);
        // A 405 response lists the methods this server accepts.
        if (status == http::status::method_not_allowed)
            response->set (http::field::allow, "GET, HEAD");
        response->keep_alive (request.keep_alive());
        response->body() = std::move (text);
        response->prepare_payload();
        write (response);
    }

    template <class Response>
    void write (std::shared_ptr<Response> response)
    {
        // The response is captured by the handler, so it outlives the async write. On a write
        // error no read follows, and the session ends.
        http::async_write (stream, *response, [self = shared_from_this(), response] (beast::error_code error, size_t) {
            if (error)
                return;
            // need_eof is true when the response is not keep-alive; otherwise the loop goes back
            // to read the next request on the same connection.
            if (response->need_eof())
                return self->shutDown();
            self->read();
        });
    }

    void shutDown()
    {
        shutDownSending (stream, shared_from_this());
    }

    Stream stream;
    std::shared_ptr<Hub> hub;
    ConnectionSlot slot;
    // The buffer is capped at 8 KiB and kept across requests, so bytes already read beyond one
    // request are there when the next read starts.
    beast::flat_buffer buffer { 8 * 1024 };
    std::optional<http::request_parser<http::string_body>> parser;
    // Only the first request gets the longer request timeout; a count above zero switches read to
    // the keep-alive timeout.
    int requests = 0;
};

} // namespace reruduz::web
