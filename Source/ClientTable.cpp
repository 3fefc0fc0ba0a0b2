/*
 * Keeps the registered listeners in a vector keyed by dotted-quad address. handleDatagram hands
 * each datagram to parseInboundDatagram, then drops the sender, renews its entry or appends a new
 * one. removeStale ages entries out against the caller's clock, and describe turns the names into
 * one display line each. Capacity is reserved once in the constructor, so appends up to maxClients
 * never reallocate.
 */
#include "ClientTable.h"

#include <algorithm>

namespace reruduz
{

ClientTable::ClientTable()
{
    clients.reserve ((size_t) maxClients);
}

ClientTable::Outcome ClientTable::handleDatagram (const void* data, int numBytes, const juce::String& senderAddress,
                                                  int senderPort, juce::int64 nowMs)
{
    const auto action = parseInboundDatagram (data, numBytes, senderAddress, senderPort);

    if (action.kind == InboundAction::Kind::ignore)
        return Outcome::ignored;

    const auto isSender = [&] (const Client& c) { return c.address == senderAddress; };

    if (action.kind == InboundAction::Kind::remove)
    {
        // Erases every entry with the sender's address. It reports removed even when the sender
        // had no entry.
        clients.erase (std::remove_if (clients.begin(), clients.end(), isSender), clients.end());
        return Outcome::removed;
    }

    const auto existing = std::find_if (clients.begin(), clients.end(), isSender);

    if (existing != clients.end())
    {
        // Later sends follow the port of the latest datagram. The name is replaced too, even by an
        // empty one.
        existing->port = senderPort;
        existing->name = action.name;
        existing->lastSeenMs = nowMs;
        return Outcome::refreshed;
    }

    // This is checked only after the lookup, so a known sender is still refreshed while the table
    // is full.
    if ((int) clients.size() >= maxClients)
        return Outcome::full;

    const juce::IPAddress parsed (senderAddress);
    Client client { senderAddress, {}, senderPort, action.name, nowMs };
    // Stores the four parsed octets, so the fanout can fill a sockaddr without parsing the string.
    std::copy (parsed.address, parsed.address + client.addressBytes.size(), client.addressBytes.begin());
    clients.push_back (std::move (client));
    return Outcome::registered;
}

void ClientTable::removeStale (juce::int64 nowMs)
{
    // The comparison is strict: an entry seen at t stays through t + clientTimeoutMs and goes one
    // millisecond later.
    clients.erase (std::remove_if (clients.begin(), clients.end(),
                                   [nowMs] (const Client& c) { return nowMs - c.lastSeenMs > clientTimeoutMs; }),
                   clients.end());
}

juce::String ClientTable::describe() const
{
    if (clients.empty())
        return "No clients connected";

    // One line per listener: a name holds no line break since it was decoded
    // (a forged one would show a second listener).
    juce::StringArray names;
    for (const auto& client : clients)
        names.add (client.name);

    return names.joinIntoString ("\n");
}

} // namespace reruduz
