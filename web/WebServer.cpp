#include "WebServer.h"

#include "BrowserNames.h"
#include "OutboundQueue.h"
#include "PageFiles.h"
#include "Protocol.h"
#include "TextForPeople.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

// Asio's and Beast's templates use 0 as a null pointer in default arguments.
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"

namespace reruduz::web
{
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;

/** What the hub needs of a browser, whether it came over http or https. */
class Browser
{
public:
    virtual ~Browser() = default;
    virtual void send (const std::shared_ptr<const std::string>& bytes, bool binary) = 0;
    virtual void setAudioQueueLimit (size_t packets) = 0;
    virtual void close() = 0;
    virtual const juce::String& getName() const = 0;
    virtual juce::var status() const = 0;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

/** About 100 ms of 48 kHz stereo (the kernel doubles it). */
constexpr int browserSendBufferBytes = 20 * 1024;

/** The state shared by the listening socket and every connection. */
struct WebServer::Hub
{
    Hub (net::io_context& c, const Settings& s) : context (c), settings (s), acceptor (c) {}

    net::io_context& context;
    const Settings settings;
    tcp::acceptor acceptor;
    Counters counters;
    RelayNews news;
    std::unique_ptr<ssl::context> tls; // with a certificate: https and wss only
    std::vector<Browser*> browsers;    // in the order they joined
    std::function<void (const juce::String&)>* onBrowsersChanged = nullptr;
    std::function<void (juce::DynamicObject&)>* addLinkStatus = nullptr;
    bool stopped = false;

    size_t audioQueueLimit() const
    {
        const double rate = news.rate > 0 ? news.rate : 48000.0;
        return (size_t) std::ceil (settings.queueSeconds * rate / framesPerPacket);
    }

    void join (Browser* browser);
    void leave (Browser* browser);
    void browsersChanged();
    void broadcast (const std::shared_ptr<const std::string>& bytes, bool binary);
    void broadcastText (std::string text) { broadcast (std::make_shared<const std::string> (std::move (text)), false); }
    std::string statusJson();
};

namespace
{
/** Counts a connection for as long as it lives. */
class ConnectionSlot
{
public:
    explicit ConnectionSlot (std::shared_ptr<WebServer::Hub> h) : hub (std::move (h)) { ++hub->counters.connections; }
    ~ConnectionSlot()
    {
        if (hub != nullptr)
            --hub->counters.connections;
    }
    ConnectionSlot (ConnectionSlot&& other) noexcept : hub (std::move (other.hub)) {}
    ConnectionSlot& operator= (ConnectionSlot&&) = delete;

private:
    std::shared_ptr<WebServer::Hub> hub;
};

/** The request's path without its query. */
std::string_view pathOf (std::string_view target)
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
} // namespace

//==============================================================================
/** One browser on the WebSocket. */
template <class Stream>
class BrowserSession : public Browser, public std::enable_shared_from_this<BrowserSession<Stream>>
{
public:
    BrowserSession (Stream&& stream, std::shared_ptr<WebServer::Hub> h, ConnectionSlot&& s)
        : ws (std::move (stream)), hub (std::move (h)), slot (std::move (s)), queue (hub->audioQueueLimit(), 64)
    {
    }

    using std::enable_shared_from_this<BrowserSession<Stream>>::shared_from_this;

    ~BrowserSession() override { leave(); }

    void run (http::request<http::string_body> request)
    {
        auto& socket = beast::get_lowest_layer (ws);
        socket.expires_never(); // the WebSocket's own timeouts apply from here

        // Packets go out as they come, and what a browser has not yet taken
        // waits in its queue, where old packets can be dropped, rather than
        // in a large kernel buffer, where they would only add latency.
        beast::error_code ignored;
        socket.socket().set_option (tcp::no_delay (true), ignored);
        socket.socket().set_option (net::socket_base::send_buffer_size (browserSendBufferBytes), ignored);

        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = hub->settings.handshakeTimeout;
        timeouts.idle_timeout = hub->settings.idleTimeout; // pinged at half of it; no answer closes
        timeouts.keep_alive_pings = true;
        ws.set_option (timeouts);
        ws.set_option (websocket::stream_base::decorator ([] (websocket::response_type& response) {
            response.set (http::field::server, "reruduz-web");
        }));
        ws.read_message_max (maxInboundMessageBytes);

        ws.async_accept (request, [self = shared_from_this()] (beast::error_code error) { self->accepted (error); });
    }

    void send (const std::shared_ptr<const std::string>& bytes, bool binary) override
    {
        const auto droppedBefore = queue.getDroppedAudio();
        queue.push ({ bytes, binary }, writing);
        hub->counters.packetsDropped += queue.getDroppedAudio() - droppedBefore;
        if (! writing)
            writeNext();
    }

    void setAudioQueueLimit (size_t packets) override { queue.setMaxAudio (packets); }
    void close() override { beast::get_lowest_layer (ws).socket().close(); }

    const juce::String& getName() const override { return name; }

    juce::var status() const override
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("name", name);
        o->setProperty ("sentPackets", (juce::int64) sentPackets);
        o->setProperty ("droppedPackets", (juce::int64) queue.getDroppedAudio());
        o->setProperty ("queuedPackets", (int) queue.audioPackets());
        return o;
    }

private:
    void accepted (beast::error_code error)
    {
        if (error)
            return;

        if ((int) hub->browsers.size() >= hub->settings.maxBrowsers)
        {
            // Said plainly, then closed: the page tells its user and tries later.
            ++hub->counters.refusedFull;
            closeWhenSent = true;
            send (std::make_shared<const std::string> (fullMessage (hub->settings.maxBrowsers)), false);
            return;
        }

        send (std::make_shared<const std::string> (
                  welcomeMessage (hub->news, (int) hub->browsers.size() + 1, hub->settings.maxBrowsers)),
              false);
        hub->join (this);
        joined = true;
        read();
    }

    void read()
    {
        ws.async_read (inbound, [self = shared_from_this()] (beast::error_code error, size_t) { self->received (error); });
    }

    void received (beast::error_code error)
    {
        if (error)
            return leave(); // closed, timed out, or a message over the limit

        if (ws.got_text())
        {
            const auto request = parseBrowserMessage (beast::buffers_to_string (inbound.data()));
            if (request.kind == BrowserRequest::Kind::setName && request.name != name)
            {
                name = request.name;
                hub->browsersChanged();
            }
        }
        inbound.consume (inbound.size());
        read();
    }

    void writeNext()
    {
        if (queue.empty())
        {
            writing = false;
            if (closeWhenSent)
                ws.async_close (websocket::close_code::try_again_later, [self = shared_from_this()] (beast::error_code) {});
            return;
        }

        writing = true;
        const auto& message = queue.front();
        ws.binary (message.binary);
        ws.async_write (net::buffer (*message.bytes),
                        [self = shared_from_this(), keep = message.bytes] (beast::error_code error, size_t) {
                            self->written (error);
                        });
    }

    void written (beast::error_code error)
    {
        if (error)
        {
            writing = false;
            return leave();
        }
        if (queue.front().binary)
        {
            ++sentPackets;
            ++hub->counters.packetsSent;
        }
        queue.pop();
        writeNext();
    }

    void leave()
    {
        if (! joined)
            return;
        joined = false;
        hub->leave (this);
    }

    websocket::stream<Stream> ws;
    std::shared_ptr<WebServer::Hub> hub;
    ConnectionSlot slot;
    beast::flat_buffer inbound;
    OutboundQueue queue;
    juce::String name;
    uint64_t sentPackets = 0;
    bool writing = false, joined = false, closeWhenSent = false;
};

//==============================================================================
/** One HTTP connection: serves the embedded files and /status.json, or hands
    the connection to a BrowserSession when it asks for the WebSocket. Over
    https it first completes the TLS handshake. */
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>>
{
public:
    static constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

    template <class... StreamArgs>
    explicit HttpSession (std::shared_ptr<WebServer::Hub> h, StreamArgs&&... args)
        : stream (std::forward<StreamArgs> (args)...), hub (std::move (h)), slot (hub)
    {
    }

    using std::enable_shared_from_this<HttpSession<Stream>>::shared_from_this;

    void run()
    {
        net::dispatch (stream.get_executor(), [self = shared_from_this()] {
            if constexpr (isTls)
            {
                beast::get_lowest_layer (self->stream).expires_after (self->hub->settings.requestTimeout);
                self->stream.async_handshake (ssl::stream_base::server, [self] (beast::error_code error) {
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

private:
    void read()
    {
        parser.emplace();
        parser->header_limit (8 * 1024);
        parser->body_limit (1024);
        beast::get_lowest_layer (stream).expires_after (hub->settings.requestTimeout);
        http::async_read (stream, buffer, *parser,
                          [self = shared_from_this()] (beast::error_code error, size_t) { self->received (error); });
    }

    void received (beast::error_code error)
    {
        if (error == http::error::end_of_stream)
            return shutDown();
        if (error)
            return; // timed out, too large or malformed: the connection just closes

        auto request = parser->release();
        const auto path = pathOf (request.target());

        if (websocket::is_upgrade (request) && path == "/ws")
        {
            std::make_shared<BrowserSession<Stream>> (std::move (stream), hub, std::move (slot))->run (std::move (request));
            return;
        }

        respond (request, path);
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

        auto response = std::make_shared<http::response<http::span_body<const char>>> (http::status::ok, request.version());
        addCommonHeaders (*response);
        response->set (http::field::content_type, file->contentType);
        response->keep_alive (request.keep_alive());
        if (! head)
            response->body() = { file->data, (size_t) file->size };
        response->prepare_payload();
        if (head)
            response->content_length ((uint64_t) file->size);
        write (response);
    }

    void sendText (const http::request<http::string_body>& request, http::status status, const char* type, std::string text)
    {
        auto response = std::make_shared<http::response<http::string_body>> (status, request.version());
        addCommonHeaders (*response);
        response->set (http::field::content_type, type);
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
        http::async_write (stream, *response, [self = shared_from_this(), response] (beast::error_code error, size_t) {
            if (error)
                return;
            if (response->need_eof())
                return self->shutDown();
            self->read();
        });
    }

    void shutDown()
    {
        if constexpr (isTls)
        {
            stream.async_shutdown ([self = shared_from_this()] (beast::error_code) {});
        }
        else
        {
            beast::error_code ignored;
            stream.socket().shutdown (tcp::socket::shutdown_send, ignored);
        }
    }

    Stream stream;
    std::shared_ptr<WebServer::Hub> hub;
    ConnectionSlot slot;
    beast::flat_buffer buffer { 8 * 1024 };
    std::optional<http::request_parser<http::string_body>> parser;
};

//==============================================================================
void WebServer::Hub::join (Browser* browser)
{
    browsers.push_back (browser);
    counters.browsers = (int) browsers.size();
    browsersChanged();
}

void WebServer::Hub::leave (Browser* browser)
{
    browsers.erase (std::remove (browsers.begin(), browsers.end(), browser), browsers.end());
    counters.browsers = (int) browsers.size();
    if (! stopped)
        browsersChanged();
}

void WebServer::Hub::browsersChanged()
{
    std::vector<juce::String> names;
    for (auto* browser : browsers)
        names.push_back (browser->getName());

    broadcastText (listenersMessage (names));

    const int nameBytes = maxControlDatagramSize - helloPrefixLength;
    if (onBrowsersChanged != nullptr && *onBrowsersChanged)
        (*onBrowsersChanged) (describeBrowsers (names, nameBytes));
}

void WebServer::Hub::broadcast (const std::shared_ptr<const std::string>& bytes, bool binary)
{
    // A copy: a failed send may make a browser leave the list.
    const auto everyone = browsers;
    for (auto* browser : everyone)
        browser->send (bytes, binary);
}

std::string WebServer::Hub::statusJson()
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("plugin", news.plugin);
    o->setProperty ("state", news.state);
    o->setProperty ("rate", news.rate);
    o->setProperty ("channels", news.channels);
    o->setProperty ("region", news.region);
    o->setProperty ("maxBrowsers", settings.maxBrowsers);
    o->setProperty ("queuePackets", (int) audioQueueLimit());
    o->setProperty ("connections", counters.connections.load());
    o->setProperty ("packetsSent", (juce::int64) counters.packetsSent.load());
    o->setProperty ("packetsDropped", (juce::int64) counters.packetsDropped.load());
    o->setProperty ("refusedFull", (juce::int64) counters.refusedFull.load());
    o->setProperty ("refusedConnections", (juce::int64) counters.refusedConnections.load());

    juce::Array<juce::var> list;
    std::vector<juce::String> names;
    for (auto* browser : browsers)
    {
        list.add (browser->status());
        names.push_back (browser->getName());
    }
    o->setProperty ("browsers", list);
    o->setProperty ("listenerName", describeBrowsers (names, maxControlDatagramSize - helloPrefixLength));

    if (addLinkStatus != nullptr && *addLinkStatus)
        (*addLinkStatus) (*o);
    return listen::toJson (juce::var (o)).toStdString() + "\n";
}

//==============================================================================
namespace
{
void accept (std::shared_ptr<WebServer::Hub> hub)
{
    hub->acceptor.async_accept ([hub] (beast::error_code error, tcp::socket socket) {
        if (hub->stopped)
            return;

        if (! error)
        {
            // Beyond the browsers allowed and a few page loads, a
            // connection is closed at once: a flood costs no memory.
            const int limit = hub->settings.maxBrowsers + hub->settings.maxOtherConnections;
            if (hub->counters.connections.load() >= limit)
            {
                ++hub->counters.refusedConnections;
                beast::error_code ignored;
                socket.close (ignored);
            }
            else if (hub->tls != nullptr)
            {
                std::make_shared<HttpSession<TlsStream>> (hub, std::move (socket), *hub->tls)->run();
            }
            else
            {
                std::make_shared<HttpSession<PlainStream>> (hub, std::move (socket))->run();
            }
        }
        accept (hub);
    });
}
} // namespace

WebServer::WebServer (net::io_context& context, const Settings& settings) : hub (std::make_shared<Hub> (context, settings))
{
    hub->onBrowsersChanged = &onBrowsersChanged;
    hub->addLinkStatus = &addLinkStatus;
}

WebServer::~WebServer()
{
    hub->onBrowsersChanged = nullptr;
    hub->addLinkStatus = nullptr;
}

bool WebServer::start (std::string& error)
{
    beast::error_code ec;
    const auto address = net::ip::make_address (hub->settings.bindAddress, ec);
    if (ec)
    {
        error = "\"" + hub->settings.bindAddress + "\" is not an IP address";
        return false;
    }

    if (! hub->settings.certificateFile.empty())
    {
        hub->tls = std::make_unique<ssl::context> (ssl::context::tls_server);
        hub->tls->set_options (ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
                               | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        hub->tls->use_certificate_chain_file (hub->settings.certificateFile, ec);
        if (ec)
        {
            error = "cannot use the certificate " + hub->settings.certificateFile + ": " + ec.message();
            return false;
        }
        hub->tls->use_private_key_file (hub->settings.keyFile, ssl::context::pem, ec);
        if (ec)
        {
            error = "cannot use the key " + hub->settings.keyFile + ": " + ec.message();
            return false;
        }
    }

    const tcp::endpoint endpoint { address, hub->settings.port };
    hub->acceptor.open (endpoint.protocol(), ec);
    if (! ec)
        hub->acceptor.set_option (net::socket_base::reuse_address (true), ec);
    if (! ec)
        hub->acceptor.bind (endpoint, ec);
    if (! ec)
        hub->acceptor.listen (net::socket_base::max_listen_connections, ec);
    if (ec)
    {
        error = "cannot listen on " + hub->settings.bindAddress + ":" + std::to_string (hub->settings.port) + ": " + ec.message();
        return false;
    }

    accept (hub);
    return true;
}

uint16_t WebServer::getPort() const { return hub->acceptor.local_endpoint().port(); }

void WebServer::stop()
{
    hub->stopped = true;
    beast::error_code ignored;
    hub->acceptor.close (ignored);
    const auto everyone = hub->browsers;
    for (auto* browser : everyone)
        browser->close();
}

void WebServer::setPlugin (const juce::String& computerName)
{
    if (computerName == hub->news.plugin)
        return;
    hub->news.plugin = computerName;
    hub->broadcastText (pluginMessage (computerName));
}

void WebServer::setState (const juce::String& state)
{
    if (state == hub->news.state)
        return;
    hub->news.state = state;
    hub->broadcastText (stateMessage (state));
}

void WebServer::startStream (int channels, double rate)
{
    hub->news.channels = channels;
    hub->news.rate = rate;
    hub->broadcastText (streamMessage (channels, rate));
}

void WebServer::setRate (double rate)
{
    if (rate == hub->news.rate)
        return;
    hub->news.rate = rate;
    for (auto* browser : hub->browsers)
        browser->setAudioQueueLimit (hub->audioQueueLimit());
    hub->broadcastText (rateMessage (rate));
}

void WebServer::setRegion (const juce::String& region)
{
    hub->news.region = region;
    hub->broadcastText (regionMessage (region));
}

void WebServer::sendAudio (std::shared_ptr<const std::string> packet) { hub->broadcast (packet, true); }

const WebServer::Counters& WebServer::getCounters() const { return hub->counters; }

} // namespace reruduz::web
