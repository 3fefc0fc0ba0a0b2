#pragma once

#include "Protocol.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <vector>

namespace reruduz
{

/** One registered listener. The address is the key: one listener per IPv4 address. */
struct Client
{
    juce::String address;                   // dotted quad
    std::array<uint8_t, 4> addressBytes {}; // the same, parsed once when it registers, so sends never parse
    int port = 0;                           // port of its latest datagram; all sends go there
    juce::String name;                      // display name; may be empty
    juce::int64 lastSeenMs = 0;
};

/** The registered listeners: what each inbound datagram does to them, who
    has gone quiet, and how they are shown. At most maxClients entries; the
    storage is reserved once, so the table never allocates while it is full.
    Not thread-safe: its owner serialises access. */
class ClientTable
{
public:
    enum class Outcome
    {
        ignored,    // not for the table: nothing changes, no reply
        removed,    // "bye": the sender's entry is gone (if it had one), no reply
        registered, // a new entry; the sender gets the name reply
        refreshed,  // the sender's entry is renewed (port, name, time); name reply
        full        // a new sender while the table is full: no entry, no reply
    };

    ClientTable();

    /** Applies one inbound datagram (at most maxControlDatagramSize bytes
        read) from senderAddress:senderPort, received at nowMs. */
    Outcome handleDatagram (const void* data, int numBytes, const juce::String& senderAddress, int senderPort, juce::int64 nowMs);

    /** Forgets listeners not heard from for more than clientTimeoutMs. */
    void removeStale (juce::int64 nowMs);

    void clear() { clients.clear(); }
    bool isEmpty() const noexcept { return clients.empty(); }
    int size() const noexcept { return (int) clients.size(); }
    const std::vector<Client>& getClients() const noexcept { return clients; }

    /** "No clients connected", or the listeners' names joined by "\n", one
        line each (see decodeListenerName). */
    juce::String describe() const;

    static bool repliesTo (Outcome outcome) { return outcome == Outcome::registered || outcome == Outcome::refreshed; }

private:
    std::vector<Client> clients;
};

} // namespace reruduz
