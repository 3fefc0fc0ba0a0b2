#pragma once

// A hostile neighbour on UDP: from 1000 addresses of 127.3.0.0/16 (none a
// legitimate listener's), sends the plug-in's port a steady mix of hellos,
// byes, junk, oversized datagrams and datagrams shaped like audio packets.
//
// It stays below the rate at which the plug-in reads: one datagram per pass
// of its transport loop, and with listeners at least one pass per packet of
// audio (375 a second at 48 kHz), more while the loop waits for samples. A
// neighbour that sends faster than that fills the port's receive buffer, and
// the kernel then drops the listeners' hellos along with its junk, which
// this design accepts: on a shared network any sender can out-shout another.
// At 1000 a second the soak lost a listener whenever other work slowed the
// loop's 1 ms sleeps.

#include "Protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace soak
{

class HostileSender
{
public:
    enum Kind
    {
        hello,
        bye,
        junk,
        oversized,
        audioShaped,
        numKinds
    };
    static constexpr const char* kindNames[numKinds] = { "hello", "bye", "junk", "oversized", "audio-shaped" };
    static constexpr int numAddresses = 1000;
    static constexpr int datagramsPerSecond = 300;

    HostileSender()
    {
        // One socket per address, kept open and never read: what the plug-in
        // streams to them fills their buffers and is dropped by the kernel.
        for (int i = 0; i < numAddresses; ++i)
        {
            const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local {};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl ((127u << 24) | (3u << 16) | ((uint32_t) (i / 250) << 8) | (uint32_t) (i % 250 + 1));
            if (fd >= 0 && ::bind (fd, (sockaddr*) &local, sizeof (local)) == 0)
                sockets.push_back (fd);
            else if (fd >= 0)
                ::close (fd);
        }
        plugin.sin_family = AF_INET;
        plugin.sin_port = htons ((uint16_t) reruduz::listenPort);
        ::inet_pton (AF_INET, "127.0.0.1", &plugin.sin_addr);
        thread = std::thread ([this] { run(); });
    }

    ~HostileSender()
    {
        running = false;
        thread.join();
        for (auto fd : sockets)
            ::close (fd);
    }

    int addressesBound() const { return (int) sockets.size(); }
    uint64_t sent (int kind) const { return counts[(size_t) kind].load(); }

private:
    void run()
    {
        std::mt19937 random (7);
        std::vector<uint8_t> bytes (2000);
        const auto batch = std::chrono::milliseconds (10);
        auto due = std::chrono::steady_clock::now();
        size_t next = 0;

        while (running && ! sockets.empty())
        {
            std::this_thread::sleep_until (due);
            due = std::max (due + batch, std::chrono::steady_clock::now() - batch);
            for (int i = 0; i < datagramsPerSecond / 100; ++i, ++next)
            {
                const auto kind = (Kind) (random() % numKinds);
                const auto size = fill (kind, bytes, random);
                if (::sendto (sockets[next % sockets.size()], bytes.data(), size, 0, (const sockaddr*) &plugin, sizeof (plugin)) == (ssize_t) size)
                    ++counts[(size_t) kind];
            }
        }
    }

    static size_t fill (Kind kind, std::vector<uint8_t>& bytes, std::mt19937& random)
    {
        const auto text = [&] (const std::string& s) {
            std::copy (s.begin(), s.end(), bytes.begin());
            return s.size();
        };
        const auto noise = [&] (size_t size) {
            for (size_t i = 0; i < size; ++i)
                bytes[i] = (uint8_t) random();
            return size;
        };

        switch (kind)
        {
            case hello:
                return text (std::string (reruduz::helloPrefix) + "intruder " + std::to_string (random() % 100000));
            case bye:
                return text (reruduz::byeText);
            case junk:
                return noise (1 + random() % (size_t) reruduz::maxControlDatagramSize);
            case oversized:
                return noise (257 + random() % (2000 - 257));
            case audioShaped:
            default:
            {
                const auto size = noise ((size_t) reruduz::audioPacketSize (2));
                reruduz::PacketHeader header;
                header.sequenceNumber = 1 + random() % 100000;
                header.frameCounter = header.sequenceNumber * (uint32_t) reruduz::framesPerPacket;
                header.framesPerPacket = (uint16_t) reruduz::framesPerPacket;
                header.numChannels = 2;
                reruduz::writePacketHeader (bytes.data(), header);
                return size;
            }
        }
    }

    std::vector<int> sockets;
    sockaddr_in plugin {};
    std::array<std::atomic<uint64_t>, numKinds> counts {};
    std::atomic<bool> running { true };
    std::thread thread;
};

} // namespace soak
