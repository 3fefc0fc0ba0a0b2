#pragma once

#include "ClientTable.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace reruduz
{

/** Sends one datagram to every registered listener from the transport's
    socket: one sendmmsg call per datagram on Linux, one sendto per listener
    on other platforms. The wire is the same either way.

    The destinations are copied from the client table whenever it changes, so
    a send never parses or resolves an address, and the storage is reserved
    for maxClients at construction, so nothing allocates afterwards. Sends
    never wait: a datagram the socket cannot take now is dropped, as a full
    network would drop it. Used by one thread only. */
class DatagramFanout
{
public:
    DatagramFanout();

    void setDestinations (const std::vector<Client>& clients);
    int getNumDestinations() const noexcept { return (int) destinations.size(); }

    /** Returns how many destinations the socket took the datagram for. */
    int sendToAll (int socketHandle, const void* data, int numBytes);

private:
    std::vector<sockaddr_in> destinations;
#if defined(__linux__)
    std::vector<mmsghdr> messages; // one per destination, all sharing the payload
    iovec payload {};
#endif

    JUCE_DECLARE_NON_COPYABLE (DatagramFanout)
};

} // namespace reruduz
