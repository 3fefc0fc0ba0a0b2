/*
 * Runs one browser's WebSocket once HttpSession has handed over its stream, its connection slot
 * and the upgrade request. After the handshake the session either queues a "full" message and a
 * close, or queues the welcome, joins the hub and reads text messages for name changes. Outgoing
 * messages wait in an OutboundQueue, and only one write is in flight at a time: writeNext sends
 * the front, written pops it and calls writeNext again, and a pending close frame goes out once
 * the queue is empty. Every async handler holds a shared_ptr to the session, so it lives while any
 * operation is pending.
 */
#pragma once

#include "Hub.h"
#include "OutboundQueue.h"
#include "SessionCommon.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace reruduz::web
{
namespace websocket = beast::websocket;

/** About 100 ms of 48 kHz stereo (the kernel doubles it). */
constexpr int browserSendBufferBytes = 20 * 1024;

/** One browser on the WebSocket: its queue, its name, its close. */
template <class Stream>
class BrowserSession : public Browser, public std::enable_shared_from_this<BrowserSession<Stream>>
{
public:
    BrowserSession (Stream&& stream, std::shared_ptr<Hub> h, ConnectionSlot&& s)
        : ws (std::move (stream)), hub (std::move (h)), slot (std::move (s)), queue (hub->audioQueueLimit(), 64)
    {
        slot.attach (this);
    }

    using std::enable_shared_from_this<BrowserSession<Stream>>::shared_from_this;

    // leave is guarded by joined, so a session that already left the hub on an error or a graceful
    // close does not leave it twice here.
    ~BrowserSession() override { leave(); }

    void run (http::request<http::string_body> request)
    {
        auto& socket = beast::get_lowest_layer (ws);
        // The lowest layer still carries the HTTP read deadline; without clearing it, the socket
        // would be closed in the middle of a stream.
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
        // A longer message fails the read, and received then leaves the hub.
        ws.read_message_max (maxInboundMessageBytes);

        // Replies to the upgrade request HttpSession already parsed, so nothing more is read from
        // the socket before the handshake.
        ws.async_accept (request, [self = shared_from_this()] (beast::error_code error) { self->accepted (error); });
    }

    // Once closing is set, nothing more is queued, so the close frame stays last. Dropped audio is
    // counted as the queue's drop count before and after this push. A write starts only when none
    // is in flight, since a Beast stream allows one async_write at a time.
    void send (const std::shared_ptr<const std::string>& bytes, bool binary, const std::string& kind) override
    {
        if (closing)
            return;
        const auto droppedBefore = queue.getDroppedAudio();
        queue.push ({ bytes, binary, kind }, writing);
        hub->counters.packetsDropped += queue.getDroppedAudio() - droppedBefore;
        if (! writing)
            writeNext();
    }

    void setAudioQueueLimit (size_t packets) override { queue.setMaxAudio (packets); }

    // Leaves the hub first, so no more packets are sent to this session. Messages still waiting
    // are cleared, and the going_away close follows whatever write is in flight.
    void closeGracefully() override
    {
        if (! handshakeDone)
            return closeNow(); // still in the handshake: nothing to say goodbye on
        leave();
        queue.clearWaiting (writing);
        closeAfterSending (websocket::close_code::going_away);
    }

    // Closing the TCP socket makes any pending read or write complete with an error; their
    // handlers then leave the hub and release the session.
    void closeNow() override
    {
        beast::error_code ignored;
        beast::get_lowest_layer (ws).socket().close (ignored);
    }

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
    // On an error, or once the hub has stopped, no read or write is started, so no handler keeps
    // the session and it is destroyed. joined is still false here, so the destructor does not
    // touch the hub.
    void accepted (beast::error_code error)
    {
        if (error || hub->stopped)
            return;
        handshakeDone = true;

        const bool serverFull = hub->browserCount() >= hub->settings.maxBrowsers;
        // Both must pass: the hub-wide browser count, and this address's browser share taken
        // through the slot.
        if (serverFull || ! slot.becomeBrowser())
        {
            // Said plainly, then closed: the page tells its user and tries later.
            ++hub->counters.refusedFull;
            // Queued before closing is set, because send ignores everything once closing is true.
            send (std::make_shared<const std::string> (fullMessage (hub->settings.maxBrowsers)), false, {});
            return closeAfterSending (websocket::close_code::try_again_later);
        }

        // Adds 1 for this browser, which joins the hub only after the welcome is queued: with 2
        // browsers already joined, the page is told 3, and the welcome goes out ahead of any audio
        // the hub sends.
        send (std::make_shared<const std::string> (welcomeMessage (hub->news, hub->browserCount() + 1, hub->settings.maxBrowsers)),
              false,
              {});
        hub->join (this);
        joined = true;
        read();
    }

    // When a write is in flight, written reaches writeNext later and sends the close there.
    // Otherwise writeNext sends it now.
    void closeAfterSending (websocket::close_code code)
    {
        closeCode = code;
        closing = true;
        if (! writing)
            writeNext();
    }

    void read()
    {
        ws.async_read (inbound, [self = shared_from_this()] (beast::error_code error, size_t) { self->received (error); });
    }

    void received (beast::error_code error)
    {
        // Binary messages from a browser are read and discarded; only text is parsed.
        if (error)
            return leave(); // closed, timed out, or a message over the limit

        if (ws.got_text())
        {
            // The name others see follows at the hub's pace, whatever this one's.
            const auto request = parseBrowserMessage (beast::buffers_to_string (inbound.data()));
            // The hub is told only when the cleaned name differs, so repeating the same name costs
            // nothing.
            if (request.kind == BrowserRequest::Kind::setName && request.name != name)
            {
                name = request.name;
                hub->browsersChanged();
            }
        }
        // Cleared so the next read starts from an empty buffer rather than appending to this
        // message.
        inbound.consume (inbound.size());
        read();
    }

    void writeNext()
    {
        if (queue.empty())
        {
            writing = false;
            if (closing && ! closeSent)
            {
                // closeSent keeps a second writeNext call, from send or closeAfterSending, from
                // starting another close.
                closeSent = true;
                ws.async_close (closeCode, [self = shared_from_this()] (beast::error_code) {});
            }
            return;
        }

        writing = true;
        const auto& message = queue.front();
        ws.binary (message.binary);
        // The lambda keeps its own reference to the bytes, so the buffer stays alive until the
        // write completes.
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
        // The front is still the message just written. Only binary (audio) messages count as sent
        // packets.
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
    std::shared_ptr<Hub> hub;
    ConnectionSlot slot;
    beast::flat_buffer inbound;
    OutboundQueue queue;
    juce::String name;
    uint64_t sentPackets = 0;
    websocket::close_code closeCode = websocket::close_code::normal;
    // writing is true while an async_write is pending; closing means a close is due after the
    // queue drains; closeSent means it has been started.
    bool writing = false, joined = false, handshakeDone = false, closing = false, closeSent = false;
};

} // namespace reruduz::web
