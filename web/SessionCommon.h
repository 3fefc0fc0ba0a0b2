#pragma once

// What the HTTP and WebSocket sessions share: the stream types, and the
// headers and refusals every response carries.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <string_view>
#include <type_traits>

// Asio's and Beast's templates use 0 as a null pointer in default arguments.
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"

namespace reruduz::web
{
namespace beast = boost::beast;
namespace http = beast::http;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

/** The request's path without its query. */
inline std::string_view pathOf (std::string_view target)
{
    const auto query = target.find ('?');
    return query == std::string_view::npos ? target : target.substr (0, query);
}

template <class Response>
void addCommonHeaders (Response& response)
{
    response.set (http::field::server, "reruduz-web");
    response.set (http::field::cache_control, "no-cache");
    response.set ("X-Content-Type-Options", "nosniff");
    response.set ("Content-Security-Policy", "default-src 'self'; connect-src 'self' ws: wss:; frame-ancestors 'none'");
}

/** Ends the sending side of a connection once its last response is out: a
    TLS close_notify (keepAlive holds the session until it is sent), or a
    TCP half-close. */
template <class Stream, class Owner>
void shutDownSending (Stream& stream, std::shared_ptr<Owner> keepAlive)
{
    if constexpr (std::is_same_v<Stream, TlsStream>)
    {
        stream.async_shutdown ([keepAlive] (beast::error_code) {});
    }
    else
    {
        beast::error_code ignored;
        stream.socket().shutdown (boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
}

} // namespace reruduz::web
