// The plug-in's listener table under a sequence of datagrams from anyone on
// the network: senders from a space wider than the table, any bytes, the
// clock moving on between them. After every step the table must be what the
// datagram says, and never more than its cap.

#include "ClientTable.h"
#include "FuzzInput.h"

#include <set>

using namespace reruduz;

namespace
{
bool holds (const ClientTable& table, const juce::String& address)
{
    for (const auto& client : table.getClients())
        if (client.address == address)
            return true;
    return false;
}

void check (bool condition)
{
    if (! condition)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    ClientTable table;
    juce::int64 now = 1000000;
    FuzzInput input (data, size);

    while (! input.empty())
    {
        // 96 senders, more than the table holds; the top bit of the first byte lets the clock run.
        const int selector = input.byte();
        const juce::String address = "127.0." + juce::String ((selector >> 5) & 3) + "." + juce::String (selector & 31);
        const int port = (input.byte() << 8) | input.byte();
        now += (selector & 0x80) != 0 ? input.byte() * 100 : 1;
        const auto datagram = input.datagram();
        const int length = juce::jmin ((int) datagram.size(), maxControlDatagramSize);

        const int sizeBefore = table.size();
        const bool heldBefore = holds (table, address);
        const auto outcome = table.handleDatagram (datagram.data(), length, address, port, now);

        switch (outcome)
        {
            case ClientTable::Outcome::ignored:
                check (table.size() == sizeBefore);
                break;
            case ClientTable::Outcome::removed:
                check (! holds (table, address) && table.size() == sizeBefore - (heldBefore ? 1 : 0));
                break;
            case ClientTable::Outcome::registered:
                check (! heldBefore && holds (table, address) && table.size() == sizeBefore + 1);
                break;
            case ClientTable::Outcome::refreshed:
                check (heldBefore && table.size() == sizeBefore);
                break;
            case ClientTable::Outcome::full:
                check (! heldBefore && sizeBefore == maxClients && table.size() == maxClients);
                break;
        }

        if (ClientTable::repliesTo (outcome))
            for (const auto& client : table.getClients())
                if (client.address == address)
                    check (client.port == port && client.lastSeenMs == now
                           && juce::IPAddress (address) == juce::IPAddress (client.addressBytes.data()));

        if ((selector & 0x40) != 0)
        {
            table.removeStale (now);
            for (const auto& client : table.getClients())
                check (now - client.lastSeenMs <= clientTimeoutMs);
        }

        // One entry per address, never more than the cap, one line each in the window.
        std::set<juce::String> addresses;
        for (const auto& client : table.getClients())
            addresses.insert (client.address);
        check ((int) addresses.size() == table.size() && table.size() <= maxClients);
        const auto shown = table.describe();
        const int lineBreaks = shown.length() - shown.removeCharacters ("\n").length();
        check (table.isEmpty() ? shown == "No clients connected" : lineBreaks == table.size() - 1);
    }
    return 0;
}
