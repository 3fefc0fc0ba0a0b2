#pragma once

// A listener as the tests see it: a plain POSIX UDP socket on a loopback
// address, talking to the plug-in's port on 127.0.0.1. Datagrams are told
// apart by the wire's own classifyDatagram.

#include "Protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace testing_support
{

struct Datagram
{
    std::vector<uint8_t> bytes;
    /** When the kernel queued it (wall-clock seconds), or 0 unless the peer
        asked for timestamps. */
    double arrivalSeconds = 0.0;
    std::string text() const { return std::string (bytes.begin(), bytes.end()); }
    reruduz::DatagramKind kind() const { return reruduz::classifyDatagram (bytes.data(), (int) bytes.size()); }
    bool isPing() const { return kind() == reruduz::DatagramKind::ping; }
    bool isNameReply() const { return kind() == reruduz::DatagramKind::nameReply; }
    bool isMeta() const { return kind() == reruduz::DatagramKind::meta; }
    bool isAudio() const { return kind() == reruduz::DatagramKind::audio; }
    bool isControl() const { return isPing() || isNameReply() || isMeta(); }
};

class UdpPeer
{
public:
    /** Binds to localAddress on an ephemeral port (or the given one). */
    explicit UdpPeer (const char* localAddress = "127.0.0.1", int localPort = 0, bool reuseAddress = true)
    {
        fd = ::socket (AF_INET, SOCK_DGRAM, 0);
        if (reuseAddress)
        {
            int one = 1;
            ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
        }
        int big = 8 * 1024 * 1024;
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof (big));
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof (big));

        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons ((uint16_t) localPort);
        ::inet_pton (AF_INET, localAddress, &addr.sin_addr);
        bound = ::bind (fd, (sockaddr*) &addr, sizeof (addr)) == 0;

        socklen_t len = sizeof (addr);
        ::getsockname (fd, (sockaddr*) &addr, &len);
        port = ntohs (addr.sin_port);
    }

    ~UdpPeer()
    {
        if (fd >= 0) ::close (fd);
    }
    UdpPeer (const UdpPeer&) = delete;
    UdpPeer& operator= (const UdpPeer&) = delete;

    bool isBound() const { return bound; }

    /** Stamps every datagram received from now on with the kernel's arrival
        time, which does not depend on when the test gets round to reading. */
    void stampArrivals()
    {
        int one = 1;
        ::setsockopt (fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof (one));
    }
    int localPort() const { return port; }

    /** Source port of the latest datagram received. */
    int lastSenderPort() const { return senderPort; }

    bool send (const void* data, size_t size, const char* toAddress = "127.0.0.1", int toPort = reruduz::listenPort)
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons ((uint16_t) toPort);
        ::inet_pton (AF_INET, toAddress, &to.sin_addr);
        return ::sendto (fd, data, size, 0, (sockaddr*) &to, sizeof (to)) == (ssize_t) size;
    }

    bool send (const std::string& text) { return send (text.data(), text.size()); }

    /** Next datagram within timeoutMs, or false. */
    bool receive (Datagram& out, int timeoutMs)
    {
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, timeoutMs) <= 0)
            return false;

        out.bytes.resize (65536);
        sockaddr_in from {};
        char control[128];
        iovec io { out.bytes.data(), out.bytes.size() };
        msghdr message {};
        message.msg_name = &from;
        message.msg_namelen = sizeof (from);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof (control);
        const auto n = ::recvmsg (fd, &message, 0);
        if (n < 0)
            return false;
        senderPort = ntohs (from.sin_port);
        out.bytes.resize ((size_t) n);
        out.arrivalSeconds = 0.0;
        for (auto* c = CMSG_FIRSTHDR (&message); c != nullptr; c = CMSG_NXTHDR (&message, c))
        {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS)
            {
                timespec stamp {};
                std::memcpy (&stamp, CMSG_DATA (c), sizeof (stamp));
                out.arrivalSeconds = (double) stamp.tv_sec + (double) stamp.tv_nsec * 1e-9;
            }
        }
        return true;
    }

    /** Next datagram satisfying pred within timeoutMs; others are skipped. */
    template <typename Pred>
    bool receiveMatching (Datagram& out, int timeoutMs, Pred pred)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || ! receive (out, (int) left))
                return false;
            if (pred (out))
                return true;
        }
    }

    /** Drops everything that arrives within quietMs; returns how many. */
    int drain (int quietMs = 50)
    {
        int count = 0;
        Datagram d;
        while (receive (d, quietMs))
            ++count;
        return count;
    }

private:
    int fd = -1;
    int port = 0;
    int senderPort = 0;
    bool bound = false;
};

/** Registers as listeners do: sends helloText twice a second until the
    plug-in answers "NAME:" (the answer lands in reply), for up to timeoutMs. */
inline bool registerWith (UdpPeer& peer, const std::string& helloText, Datagram& reply, int timeoutMs = 3000)
{
    for (int waited = 0; waited < timeoutMs; waited += 500)
    {
        peer.send (helloText);
        if (peer.receiveMatching (reply, 500, [] (const Datagram& d) { return d.isNameReply(); }))
            return true;
    }
    return false;
}

inline bool registerWith (UdpPeer& peer, const std::string& helloText, int timeoutMs = 3000)
{
    Datagram reply;
    return registerWith (peer, helloText, reply, timeoutMs);
}

} // namespace testing_support
