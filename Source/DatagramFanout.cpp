/*
 * Turns the client table into prebuilt IPv4 socket addresses and sends one payload to all of them
 * without blocking. setDestinations must run whenever the clients change and before sendToAll. On
 * Linux, each mmsghdr points into destinations and at the shared payload iovec, so the three stay
 * in step.
 */
#include "DatagramFanout.h"

#include <cerrno>
#include <cstring>

namespace reruduz
{

DatagramFanout::DatagramFanout()
{
    destinations.reserve ((size_t) maxClients);
#if defined(__linux__)
    messages.reserve ((size_t) maxClients);
#endif
}

void DatagramFanout::setDestinations (const std::vector<Client>& clients)
{
    jassert (clients.size() <= (size_t) maxClients);
    // When assertions are compiled out, clients beyond maxClients are left out and get nothing.
    destinations.resize (std::min (clients.size(), (size_t) maxClients));

    for (size_t i = 0; i < destinations.size(); ++i)
    {
        auto& destination = destinations[i];
        // Zeroing clears sin_zero and any platform-specific fields before they are filled.
        std::memset (&destination, 0, sizeof (destination));
        destination.sin_family = AF_INET;
        destination.sin_port = htons ((uint16_t) clients[i].port);
        // The octets are copied as stored in the client's addressBytes.
        std::memcpy (&destination.sin_addr, clients[i].addressBytes.data(), clients[i].addressBytes.size());
    }

#if defined(__linux__)
    messages.resize (destinations.size());

    for (size_t i = 0; i < messages.size(); ++i)
    {
        auto& header = messages[i].msg_hdr;
        std::memset (&messages[i], 0, sizeof (messages[i]));
        // This pointer stays valid because destinations never grows past the capacity reserved in
        // the constructor.
        header.msg_name = &destinations[i];
        header.msg_namelen = sizeof (sockaddr_in);
        header.msg_iov = &payload;
        header.msg_iovlen = 1;
    }
#endif
}

int DatagramFanout::sendToAll (int socketHandle, const void* data, int numBytes)
{
    const int count = (int) destinations.size();
    int delivered = 0;

#if defined(__linux__)
    // Every header shares this one iovec, so setting it once per call is enough.
    payload.iov_base = const_cast<void*> (data);
    payload.iov_len = (size_t) numBytes;

    // sendmmsg stops at the first message the socket refuses: that one is
    // skipped (a plain sendto would have lost it too) and the rest go on.
    for (int next = 0; next < count;)
    {
        // With 5 destinations, a call that sends 2 moves next to 2. If the next call then fails
        // with EAGAIN, next skips to 3, and 2 more sent make delivered 4.
        const int sent = ::sendmmsg (socketHandle, messages.data() + next, (unsigned int) (count - next), MSG_DONTWAIT);

        if (sent > 0)
        {
            delivered += sent;
            next += sent;
        }
        else if (! (sent < 0 && errno == EINTR))
        {
            ++next;
        }
    }
#else
    for (const auto& destination : destinations)
        if (::sendto (socketHandle, data, (size_t) numBytes, MSG_DONTWAIT, (const sockaddr*) &destination, sizeof (destination)) == numBytes)
            ++delivered;
#endif

    return delivered;
}

} // namespace reruduz
