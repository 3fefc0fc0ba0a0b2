#include "WebServer.h"

#include "HttpSession.h"
#include "Hub.h"

#include <boost/asio/steady_timer.hpp>

namespace reruduz::web
{
namespace
{
void accept (std::shared_ptr<Hub> hub);

/** Out of file descriptors, say: the error comes back at once, so waiting a
    little before the next try keeps the relay from spinning on it. The hub
    owns the timer, so that stopping cancels it: a timer owned by its own
    handler would be destroyed with the io_context, after its service. */
void acceptAfterPause (const std::shared_ptr<Hub>& hub)
{
    hub->acceptPause.expires_after (hub->settings.acceptRetry);
    hub->acceptPause.async_wait ([hub] (boost::system::error_code error) {
        if (! error && ! hub->stopped)
            accept (hub);
    });
}

void admit (const std::shared_ptr<Hub>& hub, tcp::socket socket)
{
    // Beyond the browsers allowed and the page loads, or beyond an address's
    // share, a connection is closed at once: a flood costs no memory.
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint (error);
    const auto address = error ? std::string() : peer.address().to_string();
    const int limit = hub->settings.maxBrowsers + hub->settings.maxOtherConnections;
    if (error || hub->counters.connections.load() >= limit || ! hub->admission.take (address, Admission::Kind::connection))
    {
        ++hub->counters.refusedConnections;
        socket.close (error);
        return;
    }

    ConnectionSlot slot (hub, address);
    if (hub->tls != nullptr)
        std::make_shared<HttpSession<TlsStream>> (hub, std::move (slot), std::move (socket), *hub->tls)->run();
    else
        std::make_shared<HttpSession<PlainStream>> (hub, std::move (slot), std::move (socket))->run();
}

void accept (std::shared_ptr<Hub> hub)
{
    hub->acceptor.async_accept ([hub] (boost::system::error_code error, tcp::socket socket) {
        if (hub->stopped)
            return;
        if (error)
        {
            ++hub->counters.acceptErrors;
            return acceptAfterPause (hub);
        }
        admit (hub, std::move (socket));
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
    boost::system::error_code ec;
    const auto address = net::ip::make_address (hub->settings.bindAddress, ec);
    if (ec)
    {
        error = "\"" + hub->settings.bindAddress + "\" is not an IP address";
        return false;
    }

    if (! hub->settings.certificateFile.empty())
    {
        namespace ssl = net::ssl;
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

    hub->admission.setPort (getPort());
    accept (hub);
    hub->startHeartbeat();
    return true;
}

uint16_t WebServer::getPort() const
{
    boost::system::error_code ignored;
    return hub->acceptor.local_endpoint (ignored).port();
}

void WebServer::stop (std::function<void()> onStopped) { hub->stop (std::move (onStopped)); }

void WebServer::serveEncodedStreams (::reruduz::broadcast::Broadcast& streams) { hub->encodedStreams = &streams; }

void WebServer::setPlugin (const juce::String& computerName)
{
    if (computerName == hub->news.plugin)
        return;
    hub->news.plugin = computerName;
    hub->broadcastText ("plugin", pluginMessage (computerName));
}

void WebServer::forgetPlugin()
{
    auto& news = hub->news;
    news.rate = 0;
    news.channels = 0;
    setPlugin ({});
    if (news.region.isNotEmpty())
        setRegion ({});
}

void WebServer::setState (const juce::String& state)
{
    if (state == hub->news.state)
        return;
    hub->news.state = state;
    hub->broadcastText ("state", stateMessage (state));
}

void WebServer::startStream (int channels, double rateBefore)
{
    // Not known for this stream until it settles; a browser joining meanwhile
    // is told so (0), not the rate of the stream before.
    hub->news.channels = channels;
    hub->news.rate = 0;
    hub->setQueueRate (rateBefore);
    hub->broadcastText ("stream", streamMessage (channels, rateBefore));
}

void WebServer::setRate (double rate)
{
    // Told again for every stream, the same rate too: a page that missed the
    // stream's start still learns it.
    hub->news.rate = rate;
    hub->setQueueRate (rate);
    hub->broadcastText ("rate", rateMessage (rate));
}

void WebServer::setRegion (const juce::String& region)
{
    hub->news.region = region;
    hub->broadcastText ("region", regionMessage (region));
}

void WebServer::sendAudio (std::shared_ptr<const std::string> packet) { hub->broadcast (packet, true); }

const WebServer::Counters& WebServer::getCounters() const { return hub->counters; }

} // namespace reruduz::web
