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
    others back or making the relay grow. Text news is never dropped, but
    bounded too: past maxText messages the oldest goes. */
class OutboundQueue
{
public:
    struct Message
    {
        std::shared_ptr<const std::string> bytes;
        bool binary = false;
    };

    OutboundQueue (size_t maxAudioPackets, size_t maxTextMessages) : maxAudio (maxAudioPackets), maxText (maxTextMessages) {}

    void setMaxAudio (size_t packets) { maxAudio = packets > 0 ? packets : 1; }

    /** Adds a message; inFlight says whether front() is being sent and must stay. */
    void push (Message message, bool inFlight)
    {
        const bool binary = message.binary;
        auto& count = binary ? audio : text;
        const auto limit = binary ? maxAudio : maxText;
        queue.push_back (std::move (message));
        ++count;

        while (count > limit && dropOldest (binary, inFlight))
            if (binary)
                ++droppedAudio;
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
    /** Removes the oldest message of the kind, never the one in flight. */
    bool dropOldest (bool binary, bool inFlight)
    {
        for (auto it = queue.begin() + (inFlight ? 1 : 0); it != queue.end(); ++it)
        {
            if (it->binary == binary)
            {
                queue.erase (it);
                (binary ? audio : text)--;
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
