#pragma once

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace reruduz::listen
{

/** The listener's one UDP socket, on an ephemeral port of every local
    address, or of the one given: the plug-in tells listeners apart by their
    address, so two listeners on one computer must talk from two addresses. */
class UdpSocket
{
public:
    explicit UdpSocket (const juce::String& localAddress = {})
    {
        fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A Wi-Fi link that stalls for a second then hands over everything
        // it held at once: about 400 datagrams at 48 kHz stereo, twice what
        // the kernel's usual cap of 208 KiB holds. The system's cap
        // (net.core.rmem_max) limits SO_RCVBUF; a privileged listener may
        // pass it.
        int big = 4 * 1024 * 1024;
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof (big));
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof (big));
        sockaddr_in local {};
        local.sin_family = AF_INET;
        if (localAddress.isNotEmpty())
            ::inet_pton (AF_INET, localAddress.toRawUTF8(), &local.sin_addr);
        ::bind (fd, (sockaddr*) &local, sizeof (local));
    }
    ~UdpSocket() { ::close (fd); }

    void sendTo (const juce::String& address, int port, const juce::String& text) const
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons ((uint16_t) port);
        ::inet_pton (AF_INET, address.toRawUTF8(), &to.sin_addr);
        ::sendto (fd, text.toRawUTF8(), text.getNumBytesAsUTF8(), 0, (sockaddr*) &to, sizeof (to));
    }

    /** One datagram within timeoutMs: its length (-1 for none) and sender. */
    int receive (uint8_t* buffer, int size, int timeoutMs, juce::String& fromAddress, int& fromPort) const
    {
        pollfd wait { fd, POLLIN, 0 };
        if (::poll (&wait, 1, timeoutMs) <= 0)
            return -1;

        sockaddr_in from {};
        socklen_t length = sizeof (from);
        const auto n = ::recvfrom (fd, buffer, (size_t) size, 0, (sockaddr*) &from, &length);
        char text[INET_ADDRSTRLEN] {};
        ::inet_ntop (AF_INET, &from.sin_addr, text, sizeof (text));
        fromAddress = text;
        fromPort = ntohs (from.sin_port);
        return (int) n;
    }

private:
    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE (UdpSocket)
};


} // namespace reruduz::listen
