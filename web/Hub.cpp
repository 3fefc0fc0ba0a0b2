/*
 * Keeps the relay's shared web state on one io_context thread: the browsers in join order, every
 * open connection, and timers that pace the listeners' list, send the heartbeat and bound
 * stopping. Browsers join and leave, and each change schedules at most one pending listeners
 * message. Broadcasts hand one shared buffer to every browser. stop() closes the port and every
 * connection, then runs its callback once the connection set is empty. ConnectionSlot counts one
 * connection for its lifetime, keeps the hub's set in step with whichever object owns it, and
 * returns its admission share when destroyed.
 */
#include "Hub.h"

#include "BrowserNames.h"
#include "Protocol.h"
#include "TextForPeople.h"

#include <algorithm>
#include <cmath>

namespace reruduz::web
{
namespace
{
Admission::Settings admissionSettings (const WebServer::Settings& settings)
{
    Admission::Settings s;
    s.port = settings.port;
    s.https = ! settings.certificateFile.empty();
    s.extraNames = settings.extraHosts;
    s.connectionsPerAddress = settings.connectionsPerAddress;
    s.browsersPerAddress = settings.browsersPerAddress;
    return s;
}

// The bytes a control datagram has left after the hello prefix, passed as the limit on the relay's
// name for the browsers.
constexpr int relayNameBytes = maxControlDatagramSize - helloPrefixLength;
} // namespace

Hub::Hub (net::io_context& c, const WebServer::Settings& s)
    : context (c), settings (s), acceptor (c), acceptPause (c), admission (admissionSettings (s)), listenersTimer (c), heartbeatTimer (c),
      graceTimer (c)
{
}

// Packets covering queueSeconds at queueRate, rounded up: with queueSeconds 0.25, rate 48000 and
// 128 frames per packet, 12000 / 128 = 93.75 gives 94.
size_t Hub::audioQueueLimit() const { return (size_t) std::ceil (settings.queueSeconds * queueRate / framesPerPacket); }

void Hub::setQueueRate (double rate)
{
    // A zero or negative rate is ignored, and an unchanged rate skips re-sending the same limit to
    // every browser.
    if (rate <= 0 || rate == queueRate)
        return;
    queueRate = rate;
    for (auto* browser : browsers)
        browser->setAudioQueueLimit (audioQueueLimit());
}

void Hub::join (Browser* browser)
{
    browsers.push_back (browser);
    counters.browsers = (int) browsers.size();
    browsersChanged();
}

void Hub::leave (Browser* browser)
{
    browsers.erase (std::remove (browsers.begin(), browsers.end(), browser), browsers.end());
    counters.browsers = (int) browsers.size();
    browsersChanged();
}

void Hub::browsersChanged()
{
    // Only one send is pending at a time. Changes before it fires fold into it, since
    // sendListeners reads the list only when it runs.
    if (stopped || listenersDue)
        return;
    listenersDue = true;
    // Fires at the later of now and the last send plus the interval. With a 250 ms interval and a
    // send 100 ms ago, it waits 150 ms; long after a send, it fires at once, still asynchronously.
    listenersTimer.expires_at (std::max (std::chrono::steady_clock::now(), listenersSentAt + settings.listenersInterval));
    // The weak pointer lets a pending wait outlive the hub harmlessly, and a cancelled wait from
    // stop() reports an error and sends nothing.
    listenersTimer.async_wait ([weak = weak_from_this()] (boost::system::error_code error) {
        if (auto self = weak.lock(); self != nullptr && ! error)
            self->sendListeners();
    });
}

void Hub::sendListeners()
{
    // Cleared first so that any change from here on schedules the next send rather than being
    // lost.
    listenersDue = false;
    if (stopped)
        return;
    listenersSentAt = std::chrono::steady_clock::now();

    std::vector<juce::String> names;
    for (auto* browser : browsers)
        names.push_back (browser->getName());

    broadcastText ("listeners", listenersMessage (names));
    // Both the pointer and the function it points to must be set.
    if (onBrowsersChanged != nullptr && *onBrowsersChanged)
        (*onBrowsersChanged) (describeBrowsers (names, relayNameBytes));
}

void Hub::startHeartbeat()
{
    heartbeatTimer.expires_after (settings.heartbeatInterval);
    heartbeatTimer.async_wait ([weak = weak_from_this()] (boost::system::error_code error) {
        // heartbeat() calls startHeartbeat() again, so the chain repeats each interval until stop
        // cancels it or sets stopped.
        if (auto self = weak.lock(); self != nullptr && ! error && ! self->stopped)
            self->heartbeat();
    });
}

void Hub::heartbeat()
{
    broadcastText ("heartbeat", heartbeatMessage());
    startHeartbeat();
}

void Hub::broadcast (const std::shared_ptr<const std::string>& bytes, bool binary, const std::string& kind)
{
    // A copy: a failed send may make a browser leave the list.
    const auto everyone = browsers;
    for (auto* browser : everyone)
        browser->send (bytes, binary, kind);
}

void Hub::broadcastText (const std::string& kind, std::string text)
{
    broadcast (std::make_shared<const std::string> (std::move (text)), false, kind);
}

std::string Hub::statusJson()
{
    // The object is handed to juce::var, which holds it by reference count, so no delete follows.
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
    o->setProperty ("refusedHost", (juce::int64) counters.refusedHost.load());
    o->setProperty ("refusedOrigin", (juce::int64) counters.refusedOrigin.load());
    o->setProperty ("acceptErrors", (juce::int64) counters.acceptErrors.load());

    // One pass gathers each browser's status and name, both in join order.
    juce::Array<juce::var> list;
    std::vector<juce::String> names;
    for (auto* browser : browsers)
    {
        list.add (browser->status());
        names.push_back (browser->getName());
    }
    o->setProperty ("browsers", list);
    o->setProperty ("listenerName", describeBrowsers (names, relayNameBytes));

    if (encodedStreams != nullptr)
    {
        // The encoded streams at /live.*: who listens, and what was made.
        auto* live = new juce::DynamicObject();
        // Each format becomes a property named by its extension.
        for (auto format : { broadcast::StreamFormat::opus, broadcast::StreamFormat::mp3, broadcast::StreamFormat::flac })
        {
            const auto& stream = encodedStreams->stream (format);
            const auto& counts = stream.getCounts();
            auto* s = new juce::DynamicObject();
            s->setProperty ("listeners", stream.getListenerCount());
            s->setProperty ("framesEncoded", (juce::int64) counts.framesEncoded.load());
            s->setProperty ("bytesEncoded", (juce::int64) counts.bytesEncoded.load());
            s->setProperty ("lostFrames", (juce::int64) counts.lostFrames.load());
            s->setProperty ("clippedSamples", (juce::int64) counts.clippedSamples.load());
            s->setProperty ("droppedPackets", (juce::int64) counts.droppedPackets.load());
            s->setProperty ("streamsStarted", (juce::int64) counts.streamsStarted.load());
            s->setProperty ("listenersCutOff", (juce::int64) counts.listenersCutOff.load());
            s->setProperty ("problem", juce::String (stream.getProblem()));
            live->setProperty (juce::String (std::string (broadcast::extensionOf (format))), juce::var (s));
        }
        o->setProperty ("live", juce::var (live));
    }

    // Lets the caller add its own fields to the same object before it is serialised.
    if (addLinkStatus != nullptr && *addLinkStatus)
        (*addLinkStatus) (*o);
    return listen::toJson (juce::var (o)).toStdString() + "\n";
}

// Removing the last connection while stopping completes the stop.
void Hub::closed (Connection* connection)
{
    connections.erase (connection);
    if (stopped && connections.empty())
        finishStopping();
}

void Hub::stop (std::function<void()> whenStopped)
{
    // Only the first call counts; a later call's callback is discarded.
    if (stopped)
        return;
    stopped = true;
    onStopped = std::move (whenStopped);

    boost::system::error_code ignored;
    acceptor.close (ignored);
    acceptPause.cancel();
    listenersTimer.cancel();
    heartbeatTimer.cancel();

    // Iterating a copy keeps the loop valid if closing one removes it from the set, and the count
    // check skips any already removed.
    const std::vector<Connection*> open (connections.begin(), connections.end());
    for (auto* connection : open)
        if (connections.count (connection) > 0)
            connection->closeGracefully();

    // A browser that does not answer its close frame in time is cut off.
    graceTimer.expires_after (settings.stopGrace);
    // Unlike the other timers, this holds the hub strongly until it fires or finishStopping
    // cancels it, which arrives as an error.
    graceTimer.async_wait ([self = shared_from_this()] (boost::system::error_code error) {
        if (error)
            return;
        const std::vector<Connection*> stillOpen (self->connections.begin(), self->connections.end());
        for (auto* connection : stillOpen)
            if (self->connections.count (connection) > 0)
                connection->closeNow();
    });

    // With nothing open, the callback runs before stop returns.
    if (connections.empty())
        finishStopping();
}

void Hub::finishStopping()
{
    graceTimer.cancel();
    // Moving the callback out and nulling the member means a later call, from closed or the grace
    // timer's closes, runs nothing. A moved-from std::function is not guaranteed empty, hence the
    // explicit reset.
    if (auto callback = std::move (onStopped))
    {
        onStopped = nullptr;
        callback();
    }
}

//==============================================================================
ConnectionSlot::ConnectionSlot (std::shared_ptr<Hub> h, std::string a) : hub (std::move (h)), address (std::move (a))
{
    // Balanced by the decrement in the destructor, so a moved-from slot must not decrement.
    ++hub->counters.connections;
}

ConnectionSlot::ConnectionSlot (ConnectionSlot&& other) noexcept
    : hub (std::move (other.hub)), address (std::move (other.address)), kind (other.kind), owner (other.owner)
{
    // The moved-from hub pointer is now empty, so the other slot's destructor returns early and
    // gives nothing back twice.
    other.owner = nullptr;
}

ConnectionSlot::~ConnectionSlot()
{
    if (hub == nullptr)
        return;
    // Returns whichever share the slot holds now, connection or browser.
    hub->admission.giveBack (address, kind);
    --hub->counters.connections;
    if (owner != nullptr)
        hub->closed (owner);
}

// The new owner enters the set before the previous one leaves. Otherwise, during a stop, the set
// could go empty and finish stopping while the new owner is still open.
void ConnectionSlot::attach (Connection* newOwner)
{
    auto* previous = owner;
    owner = newOwner;
    hub->opened (owner);
    if (previous != nullptr)
        hub->closed (previous);
}

// Calling again once a browser returns true without taking a second share.
bool ConnectionSlot::becomeBrowser()
{
    if (kind == Admission::Kind::browser)
        return true;
    // The browser share is taken before the connection share is given back, so on failure the slot
    // still holds exactly what it had.
    if (! hub->admission.take (address, Admission::Kind::browser))
        return false;
    hub->admission.giveBack (address, Admission::Kind::connection);
    kind = Admission::Kind::browser;
    return true;
}

} // namespace reruduz::web
