#pragma once

#include "BrowserMessages.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace reruduz::broadcast
{
class Broadcast;
}

namespace reruduz::web
{

class Hub;

/** The browsers' side of the relay: one TCP port that serves the page's
    embedded files and a WebSocket at "/ws" through which every browser gets
    the audio packets unchanged (binary messages) and the news as JSON text.

    Everything runs on the io_context's one thread; call the news and audio
    functions there (post them from other threads). Nothing in it ever waits
    on a browser: each has a bounded queue (see OutboundQueue). Who may
    connect, and how many from one address, is Admission's to say. */
class WebServer
{
public:
    struct Settings
    {
        std::string bindAddress = "0.0.0.0";
        uint16_t port = 17395;
        int maxBrowsers = 32;
        int maxOtherConnections = 128; // page loads and handshakes in progress: a room of phones at once
        int connectionsPerAddress = 16; // of those, from one address (a browser opens up to six)
        int browsersPerAddress = 4;
        std::vector<std::string> extraHosts; // names besides the machine's own that requests may use
        double queueSeconds = 0.25;          // audio a browser may fall behind before packets are dropped
        std::chrono::seconds requestTimeout { 10 };
        std::chrono::milliseconds keepAliveTimeout { 2000 }; // idle between requests
        std::chrono::seconds handshakeTimeout { 5 };
        std::chrono::seconds idleTimeout { 20 };
        std::chrono::milliseconds heartbeatInterval { 5000 }; // news even while the plug-in is idle
        std::chrono::milliseconds listenersInterval { 250 };  // the listeners' list at most this often
        std::chrono::milliseconds acceptRetry { 100 };        // after an accept fails (out of descriptors)
        std::chrono::milliseconds stopGrace { 1000 };         // for browsers to answer the close frame
        std::string certificateFile, keyFile;                 // PEM files: serve https (and wss) only
    };

    /** Counters that other threads may read at any time. */
    struct Counters
    {
        std::atomic<int> browsers { 0 };
        std::atomic<int> connections { 0 };
        std::atomic<uint64_t> packetsSent { 0 };
        std::atomic<uint64_t> packetsDropped { 0 };
        std::atomic<uint64_t> refusedFull { 0 };
        std::atomic<uint64_t> refusedConnections { 0 };
        std::atomic<uint64_t> refusedHost { 0 };
        std::atomic<uint64_t> refusedOrigin { 0 };
        std::atomic<uint64_t> acceptErrors { 0 };
    };

    WebServer (boost::asio::io_context& context, const Settings& settings);
    ~WebServer();

    /** Binds and starts accepting; false with a message for the user. */
    bool start (std::string& error);
    uint16_t getPort() const;

    /** Closes the port, says goodbye to every browser (a close frame, so a
        page can tell a stopped relay from a broken link) and closes every
        connection; onStopped runs on the io_context's thread once none is
        left, at most stopGrace later. */
    void stop (std::function<void()> onStopped = {});

    /** The encoded streams to serve at /live.opus, /live.mp3 and /live.flac;
        set before start(). */
    void serveEncodedStreams (::reruduz::broadcast::Broadcast& streams);

    // News and audio, on the io_context's thread.
    void setPlugin (const juce::String& computerName);
    /** Another plug-in is followed: what was known of the last one is forgotten. */
    void forgetPlugin();
    void setState (const juce::String& state);
    /** A new stream; rateBefore is the rate of the stream before, a hint until
        setRate tells this one's. */
    void startStream (int channels, double rateBefore);
    /** The stream's rate, told once per stream when it has settled. */
    void setRate (double rate);
    void setRegion (const juce::String& region);
    void sendAudio (std::shared_ptr<const std::string> packet);

    /** Called on the io_context's thread with the relay's listener name for
        the plug-in (see describeBrowsers) whenever browsers come, go or
        change their names. */
    std::function<void (const juce::String&)> onBrowsersChanged;

    /** Adds the plug-in side's figures to /status.json (io_context's thread). */
    std::function<void (juce::DynamicObject&)> addLinkStatus;

    const Counters& getCounters() const;

private:
    std::shared_ptr<Hub> hub;
};

} // namespace reruduz::web
