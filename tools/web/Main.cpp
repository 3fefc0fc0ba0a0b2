// reruduz-web: relays a Zuradero Dozo plug-in's stream to web browsers. To
// the plug-in it is one listener; to browsers, a web server whose page plays
// the stream.

#include "BonjourAdvertisement.h"
#include "Broadcast.h"
#include "IcecastTarget.h"
#include "PageAddresses.h"
#include "PluginLink.h"
#include "ServerHandOff.h"
#include "TextForPeople.h"
#include "WebOptions.h"
#include "WebServer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

// Asio's templates use 0 as a null pointer in default arguments.
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"

using namespace reruduz;
using namespace reruduz::web;
namespace net = boost::asio;

namespace
{
// Set by the signal handler and polled by main's loop every 100 ms. Being atomic, the write made
// in the handler is seen by the main thread without a lock.
std::atomic<bool> stopRequested { false };
// Only sets the flag; the loop in main then does the shutdown, in order, outside the handler.
void onSignal (int) { stopRequested = true; }

/** Messages on stdout; with a live status line, a message takes its place
    and the next redraw puts it back below. */
class Terminal
{
public:
    explicit Terminal (bool live) : liveStatus (live) {}

    // With a live status line, "\r\033[K" returns to the start of the line and clears the status
    // there, so the message takes its place. The next status() call redraws the status on the line
    // below.
    void say (const juce::String& text)
    {
        // Relay callbacks and the main loop both print, so the lock keeps one message from
        // splicing into another.
        std::lock_guard<std::mutex> lock (mutex);
        if (liveStatus)
            std::fputs ("\r\033[K", stdout);
        std::printf ("%s\n", text.toRawUTF8());
        std::fflush (stdout);
    }

    void status (const juce::String& text)
    {
        std::lock_guard<std::mutex> lock (mutex);
        // There is no newline: the carriage return overwrites the previous status, and "\033[K"
        // erases whatever a longer previous line left past the new text.
        std::printf ("\r%s\033[K", text.toRawUTF8());
        std::fflush (stdout);
    }

    // In main this is true only when a status line was asked for and stdout is a terminal, so
    // escape sequences never reach a pipe or log.
    const bool liveStatus;

private:
    std::mutex mutex;
};

/** Hands what the plug-in link reports to the web server's thread, and says
    it on the terminal. */
class Relay : public PluginLink::News
{
public:
    // All four references must outlive the relay; main creates them before it on the same stack.
    Relay (ServerHandOff& h, WebServer& s, Terminal& t, broadcast::Broadcast& e)
        : handOff (h), server (s), terminal (t), encoded (e)
    {
    }

    void pluginFound (const juce::String& name) override
    {
        terminal.say ("registered with the plug-in on \"" + listen::printable (name) + "\"");
        // The lambda runs later on the server's thread through the hand-off, so name is captured
        // by value and the server is touched only on that thread.
        handOff.news ([this, name] { server.setPlugin (name); });
    }

    void pluginChanged() override
    {
        handOff.news ([this] { server.forgetPlugin(); });
    }

    void stateChanged (const juce::String& state) override
    {
        // "waiting" is the one state also told to the user; every state is passed on to the
        // server.
        if (state == "waiting")
            terminal.say ("the plug-in sends no audio (is the DAW playing?)");
        handOff.news ([this, state] { server.setState (state); });
    }

    void streamStarted (int channels, double rate) override
    {
        terminal.say ("a stream began: " + juce::String (channels) + (channels == 1 ? " channel" : " channels"));
        // streamRate is stored after the news is queued. audioPacket reads it for the encoders,
        // and it stays 0.0 until a rate is known.
        handOff.news ([this, channels, rate] { server.startStream (channels, rate); });
        streamRate = rate;
    }

    void rateKnown (double rate) override
    {
        terminal.say ("the stream runs at " + juce::String (rate, 0) + " Hz");
        handOff.news ([this, rate] { server.setRate (rate); });
        streamRate = rate;
    }

    void regionChanged (const juce::String& region) override
    {
        handOff.news ([this, region] { server.setRegion (region); });
        // The Icecast title follows the region directly on the calling thread, not through the
        // hand-off.
        if (icecast != nullptr)
            icecast->setTitle (region.toStdString());
    }

    // Not owned. main sets it before link.start(), so it does not change while the link runs.
    broadcast::IcecastSource* icecast = nullptr; // set before the link starts

    void audioPacket (std::shared_ptr<const std::string> packet) override
    {
        // The encoders take it on threads of their own: this never waits for them.
        encoded.feed (packet, streamRate.load());
        // Both the encoders and the server's queue get the same shared packet. The move only gives
        // up this function's reference.
        handOff.packet (std::move (packet));
    }

    void problem (const juce::String& text) override
    {
        // Said once until it changes: the link retries every few seconds.
        std::lock_guard<std::mutex> lock (problemLock);
        if (text != lastProblem)
            terminal.say (text);
        lastProblem = text;
    }

private:
    ServerHandOff& handOff;
    WebServer& server;
    Terminal& terminal;
    broadcast::Broadcast& encoded;
    // Written by streamStarted and rateKnown and read in audioPacket. It is 0.0 until one of them
    // reports a rate.
    std::atomic<double> streamRate { 0.0 }; // as known so far
    std::mutex problemLock;
    juce::String lastProblem;
};

// Builds the one-line summary used for the live status and for the final message. Its figures are
// read through load() from the link's, server's and encoders' counters.
juce::String statusLine (const WebServer& server, const PluginLink& link, const WebOptions& options,
                         broadcast::Broadcast& encoded, const broadcast::IcecastSource* icecast)
{
    const auto& counters = server.getCounters();
    juce::String line;
    line << "browsers " << counters.browsers.load() << "/" << options.maxBrowsers << "  packets "
         << (juce::int64) link.packets.load() << "  lost " << (juce::int64) link.lost.load() << "  dropped for slow browsers "
         << (juce::int64) counters.packetsDropped.load();
    // The mix over full scale, clipped for MP3 and FLAC (Opus carries it).
    const auto clipped = encoded.stream (broadcast::StreamFormat::mp3).getCounts().clippedSamples.load()
                       + encoded.stream (broadcast::StreamFormat::flac).getCounts().clippedSamples.load();
    // The clipping figure appears only once clipping has happened, so the usual line stays short.
    if (clipped > 0)
        line << "  clipped for MP3/FLAC " << (juce::int64) clipped;
    if (icecast != nullptr)
        line << "  icecast " << (icecast->isConnected() ? "on air, " + juce::String ((double) icecast->getBytesSent() / 1e6, 1) + " MB sent"
                                                        : juce::String ("off air"));
    return line;
}

/** The Icecast target and its password, from the options; false with a message. */
bool icecastSettings (const WebOptions& options, broadcast::IcecastTarget& target, juce::String& error, juce::String& warning)
{
    // On failure, the parse or the password read leaves its message in why. caution carries a
    // warning from the password read that does not stop the run.
    std::string why, caution;
    auto parsed = broadcast::parseIcecastTarget (options.icecast.toStdString(), options.icecastFormat.toStdString(), why);
    if (! parsed || ! broadcast::readSourcePassword (options.icecastPasswordFile.toStdString(), icecastPasswordVariable,
                                                     parsed->settings.password, why, caution))
    {
        error = why;
        return false;
    }
    // TLS and the CA file come from their own options, not from the URL, so they are set after
    // parsing.
    parsed->settings.tls = options.icecastTls;
    parsed->settings.caFile = options.icecastCa.toStdString();
    // target and warning are written only on success, so a failure leaves them as they were.
    target = *parsed;
    warning = caution;
    return true;
}
} // namespace

// The order of steps matters: options are checked before anything starts, and the server is
// started before the link. At shutdown, the link and Icecast stop before the server and its
// thread.
int main (int argc, char** argv)
{
    // Avahi's DNS-SD layer would tell the user to "fix your application";
    // set before any thread starts, as setenv races with getenv elsewhere.
    setenv ("AVAHI_COMPAT_NOWARN", "1", 0);

    WebOptions options;
    juce::String error;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // Bad options exit with 2 and print the usage on stderr; --help exits with 0 and prints it on
    // stdout.
    if (! parseWebOptions (args, options, error))
    {
        std::fprintf (stderr, "reruduz-web: %s\n\n%s", error.toRawUTF8(), getWebUsage().toRawUTF8());
        return 2;
    }
    if (options.showHelp)
    {
        std::printf ("%s", getWebUsage().toRawUTF8());
        return 0;
    }

    broadcast::IcecastTarget icecastTarget;
    juce::String icecastWarning;
    // The Icecast target and password are checked before any socket or thread starts, so a bad URL
    // or a missing password ends the run with 2.
    if (options.icecast.isNotEmpty() && ! icecastSettings (options, icecastTarget, error, icecastWarning))
    {
        std::fprintf (stderr, "reruduz-web: %s\n", error.toRawUTF8());
        return 2;
    }

    // SIGPIPE is ignored so that a peer closing its socket mid-write gives a write error instead
    // of ending the process.
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);
    std::signal (SIGPIPE, SIG_IGN);

    // The concurrency hint of 1 matches the single serving thread started below.
    net::io_context context (1);
    WebServer::Settings settings;
    settings.bindAddress = options.bind.toStdString();
    settings.port = (uint16_t) options.port;
    settings.maxBrowsers = options.maxBrowsers;
    settings.browsersPerAddress = options.browsersPerAddress;
    for (const auto& name : options.allowedHosts)
        settings.extraHosts.push_back (name.toStdString());
    // Milliseconds become seconds: the default 250 gives 0.25.
    settings.queueSeconds = options.queueMs / 1000.0;
    settings.certificateFile = options.certificate.toStdString();
    settings.keyFile = options.key.toStdString();
    WebServer server (context, settings);
    broadcast::Broadcast encoded;
    server.serveEncodedStreams (encoded);

    std::string startError;
    // A failure to start exits with 1, distinct from the 2 used for bad options.
    if (! server.start (startError))
    {
        std::fprintf (stderr, "reruduz-web: %s\n", startError.c_str());
        return 1;
    }

    // The live status line needs a terminal; piped or logged output gets plain messages only.
    Terminal terminal (options.statusLine && isatty (fileno (stdout)));
    // About a second of 48 kHz audio may wait for the server's thread.
    ServerHandOff handOff (context, 384, [&server] (std::shared_ptr<const std::string> packet) { server.sendAudio (std::move (packet)); });
    Relay relay (handOff, server, terminal, encoded);

    // Publishes from its own thread, through its own listener's queue: a
    // slow or absent Icecast never reaches the LAN's listeners.
    std::unique_ptr<broadcast::IcecastSource> icecast;
    if (options.icecast.isNotEmpty())
    {
        if (icecastWarning.isNotEmpty())
            terminal.say ("warning: " + icecastWarning);
        // The source takes its format's stream from Broadcast, the same encoders that audioPacket
        // feeds.
        icecast = std::make_unique<broadcast::IcecastSource> (encoded.stream (icecastTarget.format), icecastTarget.settings);
        // Set before link.start() below, as the Relay field requires.
        relay.icecast = icecast.get();
    }

    PluginLink::Settings linkSettings;
    linkSettings.host = options.host;
    linkSettings.port = options.pluginPort;
    linkSettings.service = options.service;
    linkSettings.from = options.from;
    PluginLink link (linkSettings, relay);

    // These callbacks hold link and handOff by reference. Both are declared in main and outlive
    // the server thread, which is joined before main returns.
    server.onBrowsersChanged = [&link] (const juce::String& name) { link.setListenerName (name); };
    server.addLinkStatus = [&link, &handOff] (juce::DynamicObject& status) {
        status.setProperty ("pluginAddress", link.getPluginAddress());
        status.setProperty ("packetsReceived", (juce::int64) link.packets.load());
        status.setProperty ("packetsLost", (juce::int64) link.lost.load());
        status.setProperty ("packetsDroppedBeforeServer", (juce::int64) handOff.getDroppedPackets());
    };

    // The work guard keeps context.run() from returning while no work is queued. It is released
    // only at shutdown.
    auto work = net::make_work_guard (context);
    std::thread serving ([&context] { context.run(); });

    const int port = server.getPort();
    // https is chosen by whether a certificate was given; parseWebOptions makes sure the
    // certificate and key come together.
    const auto urls = pageAddresses (port, options.bind, options.certificate.isNotEmpty());
    terminal.say ("reruduz-web: open the page on a phone or computer on this network:");
    for (const auto& url : urls)
        terminal.say ("  " + url);
    // When qrCodeAddress returns "" (only loopback addresses), an explanation is printed instead
    // of a code.
    if (options.qrCode)
    {
        const auto qrAddress = qrCodeAddress (urls);
        terminal.say (qrAddress.isEmpty() ? juce::String ("no QR code: no address a phone could open the page at (only loopback)")
                                          : terminalQrCode (qrAddress).trimEnd() + "\n  (the QR code opens " + qrAddress + ")");
    }

    BonjourAdvertisement advertisement;
    // Advertises server.getPort() rather than options.port, so with --port 0 the port actually
    // chosen is announced.
    if (options.advertise)
        advertisement.start (("Zuradero Dozo on " + juce::SystemStats::getComputerName()).toStdString(), "_http._tcp",
                             (uint16_t) port, 2000);

    terminal.say (options.host.isEmpty() ? "looking for the plug-in by DNS-SD (\"" + juce::String (serviceType) + "\")"
                                         : "talking to the plug-in at " + options.host);
    link.start();
    if (icecast != nullptr)
        icecast->start();

    // Measured in seconds from listen::now(). Starting at 0 makes the first pass draw the status.
    double lastStatus = 0;
    std::string icecastSaid;
    while (! stopRequested)
    {
        juce::Thread::sleep (100);
        // Icecast's description is printed only when it changes, so a retrying connection does not
        // flood the terminal.
        if (icecast != nullptr && icecast->describe() != icecastSaid)
        {
            icecastSaid = icecast->describe();
            terminal.say ("icecast: " + juce::String (icecastSaid));
        }
        // Redraws at most once a second, although the loop wakes every 100 ms.
        if (terminal.liveStatus && listen::now() - lastStatus >= 1.0)
        {
            terminal.status (statusLine (server, link, options, encoded, icecast.get()));
            lastStatus = listen::now();
        }
    }

    // The link stops first, so no more packets reach the hand-off or the encoders; Icecast stops
    // next, and the server last.
    link.stop(); // says "bye"
    if (icecast != nullptr)
        icecast->stop();
    std::promise<void> serverStopped;
    // server.stop is posted to run on the server's thread. The promise lets main wait for its
    // completion callback.
    net::post (context, [&server, &serverStopped] { server.stop ([&serverStopped] { serverStopped.set_value(); }); });
    // The server closes what a browser does not answer within its grace.
    serverStopped.get_future().wait_for (std::chrono::seconds (5));
    // Releasing the guard and stopping the context make run() return, so join does not wait
    // forever.
    work.reset();
    context.stop();
    serving.join();
    advertisement.withdraw (1000);

    // Ends the status line so that the last status stays visible above the final message.
    if (terminal.liveStatus)
        std::printf ("\n");
    terminal.say ("reruduz-web: stopped (" + statusLine (server, link, options, encoded, icecast.get()) + ")");
    return 0;
}
