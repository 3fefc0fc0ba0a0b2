#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace reruduz::web
{

/** What waits to be sent to one browser. Audio is bounded: when more than
    maxAudio packets wait, the oldest whole packet that is not being sent is
    dropped and counted, so a slow browser hears a gap instead of holding the
    others back or making the relay grow.

    Text news is state: a newer message of a kind ("state", "rate", "listeners"
    ...) replaces the one of that kind still waiting, so a browser that falls
    behind gets the latest of every kind and never loses a kind to a flood of
    another. Messages without a kind (the welcome) are kept; past maxText
    messages, the oldest of those goes. */
class OutboundQueue
{
public:
    struct Message
    {
        std::shared_ptr<const std::string> bytes;
        bool binary = false;
        std::string kind; // text only: "" for a message no other replaces
    };

    OutboundQueue (size_t maxAudioPackets, size_t maxTextMessages) : maxAudio (maxAudioPackets), maxText (maxTextMessages) {}

    void setMaxAudio (size_t packets) { maxAudio = packets > 0 ? packets : 1; }

    /** Adds a message; inFlight says whether front() is being sent and must stay. */
    void push (Message message, bool inFlight)
    {
        const bool binary = message.binary;
        if (! binary && ! message.kind.empty())
            dropWaiting ([&] (const Message& m) { return ! m.binary && m.kind == message.kind; }, inFlight);

        auto& count = binary ? audio : text;
        const auto limit = binary ? maxAudio : maxText;
        queue.push_back (std::move (message));
        ++count;

        while (count > limit && dropWaiting ([binary] (const Message& m) { return m.binary == binary; }, inFlight))
            if (binary)
                ++droppedAudio;
    }

    /** Forgets everything waiting (closing): only the message in flight stays. */
    void clearWaiting (bool inFlight)
    {
        while (queue.size() > (inFlight ? 1u : 0u))
        {
            (queue.back().binary ? audio : text)--;
            queue.pop_back();
        }
    }

    bool empty() const noexcept { return queue.empty(); }
    const Message& front() const { return queue.front(); }

    void pop()
    {
        (queue.front().binary ? audio : text)--;
        queue.pop_front();
    }

    size_t size() const noexcept { return queue.size(); }
    size_t audioPackets() const noexcept { return audio; }
    uint64_t getDroppedAudio() const noexcept { return droppedAudio; }

private:
    /** Removes the oldest waiting message that matches, never the one in flight. */
    template <class Matches>
    bool dropWaiting (Matches matches, bool inFlight)
    {
        for (auto it = queue.begin() + (inFlight && ! queue.empty() ? 1 : 0); it != queue.end(); ++it)
        {
            if (matches (*it))
            {
                (it->binary ? audio : text)--;
                queue.erase (it);
                return true;
            }
        }
        return false;
    }

    std::deque<Message> queue;
    size_t maxAudio, maxText;
    size_t audio = 0, text = 0;
    uint64_t droppedAudio = 0;
};

} // namespace reruduz::web
