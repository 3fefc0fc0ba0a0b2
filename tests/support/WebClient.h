#pragma once

// A browser's side of the relay, for tests: the WebSocket and plain HTTP
// requests, blocking, on Boost.Beast.

#include <juce_core/juce_core.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <string>
#include <utility>

// Asio's and Beast's templates use 0 as a null pointer in default arguments.
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"

namespace testing_support
{
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

/** A browser's side of the WebSocket, blocking (ctest's time-out ends a hung test). */
struct Browser
{
    explicit Browser (uint16_t port, int receiveBufferBytes = 0)
    {
        auto& socket = beast::get_lowest_layer (ws);
        socket.open (tcp::v4());
        if (receiveBufferBytes > 0)
            socket.set_option (net::socket_base::receive_buffer_size (receiveBufferBytes));
        socket.connect ({ net::ip::make_address ("127.0.0.1"), port });
        ws.handshake ("127.0.0.1:" + std::to_string (port), "/ws");
    }

    /** From another loopback address (another "phone"), with the given Host and Origin ("" sends none). */
    Browser (uint16_t port, const std::string& fromAddress, const std::string& host, const std::string& origin)
    {
        auto& socket = beast::get_lowest_layer (ws);
        socket.open (tcp::v4());
        socket.bind ({ net::ip::make_address (fromAddress), 0 });
        socket.connect ({ net::ip::make_address ("127.0.0.1"), port });
        if (! origin.empty())
            ws.set_option (websocket::stream_base::decorator (
                [origin] (websocket::request_type& request) { request.set (http::field::origin, origin); }));
        ws.handshake (host, "/ws", handshakeError);
        refused = handshakeError.failed();
    }

    /** The next message, or "" (with closed set) once the connection ends. */
    std::string next (bool& binary)
    {
        beast::flat_buffer buffer;
        beast::error_code error;
        ws.read (buffer, error);
        if (error)
        {
            closed = true;
            closeReason = (websocket::close_code) ws.reason().code;
            return {};
        }
        binary = ws.got_binary();
        return beast::buffers_to_string (buffer.data());
    }

    /** Text messages until one of this type arrives (audio skipped). */
    juce::var waitFor (const juce::String& type)
    {
        for (int i = 0; i < 10000 && ! closed; ++i)
        {
            bool binary = false;
            const auto message = next (binary);
            if (binary || message.empty())
                continue;
            const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (message.data(), (int) message.size()));
            if (parsed["type"].toString() == type)
                return parsed;
        }
        return {};
    }

    /** One text message, sent as a browser sends it: one frame, in one write.
        (Beast would otherwise split it into 4 KiB writes, and a server that
        closes on the first part would break the second with EPIPE.) */
    void say (const std::string& text)
    {
        ws.text (true);
        ws.write_buffer_bytes (std::max<size_t> (text.size() + 16, 4096));
        ws.write (net::buffer (text));
    }

    net::io_context context;
    websocket::stream<tcp::socket> ws { context };
    beast::error_code handshakeError;
    bool refused = false; // the handshake failed (see handshakeError)
    bool closed = false;
    websocket::close_code closeReason {};
};

/** One plain HTTP request; the status and body. host: the Host header
    ("" for "127.0.0.1:port"); from: the local address to connect from. */
inline std::pair<int, std::string> fetch (uint16_t port, http::verb method, const std::string& target,
                                          const std::string& host = {}, const std::string& from = {})
{
    net::io_context context;
    beast::tcp_stream stream (context);
    if (! from.empty())
    {
        stream.socket().open (tcp::v4());
        stream.socket().bind ({ net::ip::make_address (from), 0 });
    }
    stream.connect (tcp::endpoint { net::ip::make_address ("127.0.0.1"), port });
    http::request<http::empty_body> request { method, target, 11 };
    request.set (http::field::host, host.empty() ? "127.0.0.1:" + std::to_string (port) : host);
    http::write (stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip (method == http::verb::head);
    parser.body_limit (4 * 1024 * 1024);
    http::read (stream, buffer, parser);
    return { (int) parser.get().result_int(), parser.get().body() };
}

} // namespace testing_support
