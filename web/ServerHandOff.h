#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace reruduz::web
{

/** Carries what the plug-in link reports (news and audio packets, from its
    thread) to the web server's thread, in order. The queue is bounded: if the
    server's thread is held up, the oldest audio packets are dropped and
    counted (news is never dropped: it comes a few times a stream). However
    much arrives, one drain at a time is posted to the io_context, so a stall
    never piles up handlers there either. */
class ServerHandOff
{
public:
    using Deliver = std::function<void (std::shared_ptr<const std::string>)>;

    ServerHandOff (boost::asio::io_context& serverContext, size_t packetLimit, Deliver deliverPacket)
        : context (serverContext), maxPackets (packetLimit > 0 ? packetLimit : 1), deliver (std::move (deliverPacket))
    {
    }

    /** Any thread. */
    void packet (std::shared_ptr<const std::string> bytes)
    {
        std::lock_guard<std::mutex> lock (mutex);
        waiting.push_back ({ std::move (bytes), {} });
        if (++packetsWaiting > maxPackets)
            dropOldestPacket();
        postDrain();
    }

    /** Any thread: runs on the server's thread, in order with the packets. */
    void news (std::function<void()> apply)
    {
        std::lock_guard<std::mutex> lock (mutex);
        waiting.push_back ({ nullptr, std::move (apply) });
        postDrain();
    }

    uint64_t getDroppedPackets() const noexcept { return dropped.load(); }

    /** The most packets that ever waited at once. */
    size_t getMostWaiting() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return mostWaiting;
    }

private:
    struct Item
    {
        std::shared_ptr<const std::string> packet;
        std::function<void()> news;
    };

    void dropOldestPacket()
    {
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
        {
            if (it->packet != nullptr)
            {
                waiting.erase (it);
                --packetsWaiting;
                ++dropped;
                return;
            }
        }
    }

    void postDrain()
    {
        mostWaiting = std::max (mostWaiting, packetsWaiting);
        if (drainPosted)
            return;
        drainPosted = true;
        boost::asio::post (context, [this] { drain(); });
    }

    /** On the server's thread: takes everything waiting and hands it on. */
    void drain()
    {
        std::deque<Item> taken;
        {
            std::lock_guard<std::mutex> lock (mutex);
            taken.swap (waiting);
            packetsWaiting = 0;
            drainPosted = false;
        }
        for (auto& item : taken)
        {
            if (item.packet != nullptr)
                deliver (std::move (item.packet));
            else
                item.news();
        }
    }

    boost::asio::io_context& context;
    const size_t maxPackets;
    const Deliver deliver;
    mutable std::mutex mutex;
    std::deque<Item> waiting;
    size_t packetsWaiting = 0, mostWaiting = 0;
    bool drainPosted = false;
    std::atomic<uint64_t> dropped { 0 };
};

} // namespace reruduz::web
