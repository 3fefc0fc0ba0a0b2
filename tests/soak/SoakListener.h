#pragma once

// A well-behaved UDP listener on an address of its own: registers, says hello
// about once a second and checks everything the plug-in sends. The kernel
// tells it when its receive buffer overflowed (SO_RXQ_OVFL) and when each
// datagram arrived (SO_TIMESTAMPNS), so losses to this machine's stalls are
// told apart from faults.

#include "StreamCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace soak
{

class SoakListener
{
public:
    SoakListener (const std::string& localAddress, const std::string& listenerName)
        : address (localAddress), name (listenerName)
    {
        fd = ::socket (AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        ::setsockopt (fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof (one));
        ::setsockopt (fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof (one));
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton (AF_INET, address.c_str(), &local.sin_addr);
        // The port is left at zero, so the kernel picks one; only the address tells the listeners
        // apart. A failed bind is remembered and makes registerWithPlugin return false at once.
        bound = ::bind (fd, (sockaddr*) &local, sizeof (local)) == 0;
        ::inet_pton (AF_INET, "127.0.0.1", &plugin.sin_addr);
        plugin.sin_family = AF_INET;
        // This one address is both where say sends and the only source receiveOne accepts.
        plugin.sin_port = htons ((uint16_t) reruduz::listenPort);
    }

    ~SoakListener()
    {
        stop();
        sayBye();
        ::close (fd);
    }

    /** Says hello until the plug-in answers with its name. */
    bool registerWithPlugin (int timeoutMs = 5000)
    {
        if (! bound)
            return false;
        // Each round sends one hello and waits up to 200 ms, so the default 5000 ms gives 25
        // tries. An audio packet arriving first uses up the round, though it still goes through
        // check.
        for (int waited = 0; waited < timeoutMs; waited += 200)
        {
            sayHello();
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, 200) > 0 && receiveOne() == reruduz::DatagramKind::nameReply)
                return true;
        }
        return false;
    }

    void start()
    {
        // Call this only after registration, so that the thread and registerWithPlugin never read
        // the socket at the same time.
        thread = std::thread ([this] { run(); });
    }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    uint64_t packetsReceived() const { return received.load(); }
    bool hasFailed() const { return failed.load(); }

    /** Valid once stopped. */
    StreamCheck check;
    uint32_t kernelDrops = 0; // datagrams the kernel dropped for this socket
    const std::string address, name;

private:
    void run()
    {
        // Starting at now sends a hello on the first pass. The deadline moves in fixed one-second
        // steps, so after a stall several hellos go out back to back until it catches up.
        auto nextHello = std::chrono::steady_clock::now();
        while (running)
        {
            if (std::chrono::steady_clock::now() >= nextHello)
            {
                sayHello();
                nextHello += std::chrono::seconds (1);
            }
            pollfd p { fd, POLLIN, 0 };
            // The 50 ms wait bounds how long stop takes to be noticed.
            if (::poll (&p, 1, 50) > 0)
                receiveOne();
        }
    }

    reruduz::DatagramKind receiveOne()
    {
        // 64 KiB holds any UDP datagram whole.
        uint8_t bytes[65536];
        char control[256];
        iovec io { bytes, sizeof (bytes) };
        sockaddr_in from {};
        msghdr message {};
        message.msg_name = &from;
        message.msg_namelen = sizeof (from);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof (control);
        const auto size = ::recvmsg (fd, &message, 0);
        if (size < 0)
            return reruduz::DatagramKind::other;

        // Used only when no SO_TIMESTAMPNS stamp comes with the datagram.
        double arrival = std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
        for (auto* c = CMSG_FIRSTHDR (&message); c != nullptr; c = CMSG_NXTHDR (&message, c))
        {
            // The overflow value is the socket's running total of drops, so it is copied over
            // kernelDrops rather than added to it.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                std::memcpy (&kernelDrops, CMSG_DATA (c), sizeof (kernelDrops));
            else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS)
            {
                timespec stamp {};
                std::memcpy (&stamp, CMSG_DATA (c), sizeof (stamp));
                arrival = (double) stamp.tv_sec + (double) stamp.tv_nsec * 1e-9;
            }
        }

        const auto kind = reruduz::classifyDatagram (bytes, (int) size);
        if (from.sin_port != plugin.sin_port || from.sin_addr.s_addr != plugin.sin_addr.s_addr)
            failed = ! check.fail ("a datagram from someone other than the plug-in");
        else if (kind == reruduz::DatagramKind::audio || size == reruduz::audioPacketSize (2))
        {
            if (check.check (bytes, (size_t) size, arrival))
                ++received;
            else
                failed = true;
        }
        else if (kind == reruduz::DatagramKind::other)
            failed = ! check.fail ("a malformed datagram of " + std::to_string (size) + " bytes");
        // Kinds that are neither audio nor other, such as the name reply, pass through unchecked
        // for registerWithPlugin to see.
        return kind;
    }

    void say (const std::string& text) { ::sendto (fd, text.data(), text.size(), 0, (const sockaddr*) &plugin, sizeof (plugin)); }
    void sayHello() { say (reruduz::helloPrefix + name); }
    void sayBye() { say (reruduz::byeText); }

    int fd = -1;
    bool bound = false;
    sockaddr_in plugin {};
    std::atomic<bool> running { true }, failed { false };
    std::atomic<uint64_t> received { 0 };
    std::thread thread;
};

} // namespace soak
