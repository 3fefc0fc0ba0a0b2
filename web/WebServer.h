#pragma once

#include "BrowserMessages.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace reruduz::web
{

/** The browsers' side of the relay: one TCP port that serves the page's
    embedded files and a WebSocket at "/ws" through which every browser gets
    the audio packets unchanged (binary messages) and the news as JSON text.

    Everything runs on the io_context's one thread; call the news and audio
    functions there (post them from other threads). Nothing in it ever waits
    on a browser: each has a bounded queue (see OutboundQueue). */
class WebServer
{
public:
    struct Settings
    {
        std::string bindAddress = "0.0.0.0";
        uint16_t port = 17395;
        int maxBrowsers = 32;
        int maxOtherConnections = 32; // page loads and handshakes in progress
        double queueSeconds = 0.25;   // audio a browser may fall behind before packets are dropped
        std::chrono::seconds requestTimeout { 10 };
        std::chrono::seconds handshakeTimeout { 5 };
        std::chrono::seconds idleTimeout { 20 };
        std::string certificateFile, keyFile; // PEM files: serve https (and wss) only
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
    };

    WebServer (boost::asio::io_context& context, const Settings& settings);
    ~WebServer();

    /** Binds and starts accepting; false with a message for the user. */
    bool start (std::string& error);
    uint16_t getPort() const;

    /** Closes the port and every connection. */
    void stop();

    // News and audio, on the io_context's thread.
    void setPlugin (const juce::String& computerName);
    void setState (const juce::String& state);
    void startStream (int channels, double rate);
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

    struct Hub;

private:
    std::shared_ptr<Hub> hub;
};

} // namespace reruduz::web
