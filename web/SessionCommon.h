#pragma once

// What the HTTP and WebSocket sessions share: the stream types, and the
// headers and refusals every response carries.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <string_view>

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

} // namespace reruduz::web
