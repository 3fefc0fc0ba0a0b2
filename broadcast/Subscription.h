#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reruduz::broadcast
{

/** One listener's place in an encoded stream: what it has not taken yet.

    The stream's thread adds, the listener's side takes. The queue is
    bounded: when the oldest piece in it has waited longer than the limit
    (the listener cannot keep up) or the bytes pass a hard cap, the
    listener is cut off, the queue emptied, and nothing more is added. One
    slow listener never holds up the stream or the others. */
class Subscription
{
public:
    using Clock = std::chrono::steady_clock;
    using Piece = std::shared_ptr<const std::string>;

    /** wake: called, on the stream's thread and without any lock held, when
        there is something to take or the subscription has ended. */
    Subscription (std::function<void()> wake, Clock::duration longestWait, size_t mostBytes)
        : wakeUp (std::move (wake)), maxWait (longestWait), maxBytes (mostBytes)
    {
    }

    /** The listener's side: everything waiting, oldest first. */
    std::vector<Piece> take()
    {
        std::lock_guard<std::mutex> lock (mutex);
        std::vector<Piece> pieces;
        pieces.reserve (queue.size());
        for (auto& entry : queue)
            pieces.push_back (std::move (entry.piece));
        queue.clear();
        queuedBytes = 0;
        return pieces;
    }

    /** Ended: the stream stopped or began anew (another rate or channel
        count: a listener starts over), or this listener was cut off. The
        pieces still waiting may be taken. */
    bool hasEnded() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return ended;
    }

    bool wasCutOff() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return cutOff;
    }

    /** The listener's side, when it leaves: nothing more is added. */
    void cancel()
    {
        std::lock_guard<std::mutex> lock (mutex);
        ended = true;
        queue.clear();
        queuedBytes = 0;
    }

    // The stream's side.

    enum class Added
    {
        yes,
        cutOffNow, // the listener was too far behind: this piece ended it
        alreadyEnded
    };

    Added add (const Piece& piece, Clock::time_point now)
    {
        auto result = Added::yes;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (ended)
                return Added::alreadyEnded;
            if (! queue.empty() && (now - queue.front().added > maxWait || queuedBytes + piece->size() > maxBytes))
            {
                cutOff = ended = true;
                queue.clear();
                queuedBytes = 0;
                result = Added::cutOffNow;
            }
            else
            {
                queue.push_back ({ piece, now });
                queuedBytes += piece->size();
            }
        }
        wakeUp();
        return result;
    }

    void end()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            ended = true;
        }
        wakeUp();
    }

private:
    struct Entry
    {
        Piece piece;
        Clock::time_point added;
    };

    const std::function<void()> wakeUp;
    const Clock::duration maxWait;
    const size_t maxBytes;
    mutable std::mutex mutex;
    std::deque<Entry> queue;
    size_t queuedBytes = 0;
    bool ended = false, cutOff = false;
};

} // namespace reruduz::broadcast
