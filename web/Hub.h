#pragma once

#include "Admission.h"
#include "BrowserMessages.h"
#include "WebServer.h"

#include "Broadcast.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace reruduz::web
{
namespace net = boost::asio;
using tcp = net::ip::tcp;

/** Any open connection, so that stopping can close it. */
class Connection
{
public:
    virtual ~Connection() = default;
    virtual void closeGracefully() = 0; // a browser gets a close frame
    virtual void closeNow() = 0;
};

/** What the hub needs of a browser, whether it came over http or https. */
class Browser : public Connection
{
public:
    virtual void send (const std::shared_ptr<const std::string>& bytes, bool binary, const std::string& kind) = 0;
    virtual void setAudioQueueLimit (size_t packets) = 0;
    virtual const juce::String& getName() const = 0;
    virtual juce::var status() const = 0;
};

/** The state shared by the listening socket and every connection, all on the
    io_context's one thread: the news, the browsers, the connections and the
    timers that pace the listeners' list and the heartbeat. */
class Hub : public std::enable_shared_from_this<Hub>
{
public:
    Hub (net::io_context& context, const WebServer::Settings& settings);

    net::io_context& context;
    const WebServer::Settings settings;
    tcp::acceptor acceptor;
    net::steady_timer acceptPause; // between accept errors; cancelled by stop()
    WebServer::Counters counters;
    RelayNews news;
    Admission admission;
    std::unique_ptr<net::ssl::context> tls; // with a certificate: https and wss only
    std::function<void (const juce::String&)>* onBrowsersChanged = nullptr;
    std::function<void (juce::DynamicObject&)>* addLinkStatus = nullptr;
    ::reruduz::broadcast::Broadcast* encodedStreams = nullptr; // served at /live.*; none: not found
    bool stopped = false;

    /** Audio packets a browser may have waiting (queueSeconds of the stream). */
    size_t audioQueueLimit() const;
    void setQueueRate (double rate);

    void join (Browser* browser);
    void leave (Browser* browser);
    int browserCount() const { return (int) browsers.size(); }

    /** A name changed, or a browser came or went: the listeners' list and the
        relay's name for the plug-in follow, at most a few times a second
        however fast browsers change, so that one cannot flood the others. */
    void browsersChanged();

    void broadcast (const std::shared_ptr<const std::string>& bytes, bool binary, const std::string& kind = {});
    void broadcastText (const std::string& kind, std::string text);
    std::string statusJson();

    void opened (Connection* connection) { connections.insert (connection); }
    void closed (Connection* connection);

    void startHeartbeat();

    /** Closes the port, sends every browser a close frame, and closes what is
        still open after settings.stopGrace; onStopped runs once nothing is. */
    void stop (std::function<void()> onStopped);

private:
    void sendListeners();
    void heartbeat();
    void finishStopping();

    double queueRate = 48000;
    std::vector<Browser*> browsers; // in the order they joined
    std::set<Connection*> connections;
    net::steady_timer listenersTimer, heartbeatTimer, graceTimer;
    std::chrono::steady_clock::time_point listenersSentAt {};
    bool listenersDue = false;
    std::function<void()> onStopped;
};

/** A connection's place: counted for as long as it lives, against the
    server's limit and its address's share, and known to the hub so that
    stopping reaches it. Moves with the connection from the HTTP session to
    the browser's. */
class ConnectionSlot
{
public:
    /** Adopts a connection share of the address, which the caller has taken. */
    ConnectionSlot (std::shared_ptr<Hub> hub, std::string address);
    ConnectionSlot (ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator= (ConnectionSlot&&) = delete;
    ~ConnectionSlot();

    void attach (Connection* owner);

    /** Trades the connection share for one of the address's browser shares;
        false (and nothing changed) when it has none left. */
    bool becomeBrowser();

private:
    std::shared_ptr<Hub> hub;
    std::string address;
    Admission::Kind kind = Admission::Kind::connection;
    Connection* owner = nullptr;
};

} // namespace reruduz::web
