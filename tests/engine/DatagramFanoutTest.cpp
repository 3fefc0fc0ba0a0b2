// The fanout against real UDP sockets on loopback: every destination gets
// the datagram byte for byte, once, from one send.

#include "DatagramFanout.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace reruduz;
using testing_support::Datagram;
using testing_support::UdpPeer;

namespace
{
// Builds a destination the way the fanout reads it: the text address and port, plus the four bytes
// of the parsed IPv4 address copied into addressBytes, so both forms name the same host.
Client clientAt (const std::string& address, int port)
{
    Client client;
    client.address = address;
    client.port = port;
    const juce::IPAddress parsed (address);
    std::copy (parsed.address, parsed.address + 4, client.addressBytes.begin());
    return client;
}

std::string addressOfPeer (int index) { return "127.0.0." + std::to_string (10 + index); }

// The payload is as long as a stereo audio packet (1036 bytes) and counts up from 1, wrapping past
// 255, so a reordered, cut or shifted copy compares unequal.
std::vector<uint8_t> audioSizedPayload()
{
    std::vector<uint8_t> bytes ((size_t) audioPacketSize (2));
    std::iota (bytes.begin(), bytes.end(), (uint8_t) 1);
    return bytes;
}

/** A sending socket of its own, as the transport's. */
struct Sender
{
    // The socket is never bound, so the kernel picks its source port at the first send; closing it
    // in the destructor keeps each test from leaking a descriptor.
    int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    ~Sender() { ::close (fd); }
};

} // namespace

class DatagramFanoutReach : public ::testing::TestWithParam<int>
{};

// The count of sends that went out must equal the number of destinations, zero included; then each
// peer must see the exact bytes and nothing more.
TEST_P (DatagramFanoutReach, EveryDestinationGetsTheBytesOnce)
{
    const int count = GetParam();
    std::vector<std::unique_ptr<UdpPeer>> peers;
    std::vector<Client> clients;

    for (int i = 0; i < count; ++i)
    {
        peers.push_back (std::make_unique<UdpPeer> (addressOfPeer (i).c_str()));
        ASSERT_TRUE (peers.back()->isBound());
        clients.push_back (clientAt (addressOfPeer (i), peers.back()->localPort()));
    }

    DatagramFanout fanout;
    fanout.setDestinations (clients);
    Sender sender;
    const auto payload = audioSizedPayload();

    EXPECT_EQ (fanout.sendToAll (sender.fd, payload.data(), (int) payload.size()), count);

    for (int i = 0; i < count; ++i)
    {
        Datagram d;
        ASSERT_TRUE (peers[(size_t) i]->receive (d, 2000)) << "destination " << i;
        EXPECT_EQ (d.bytes, payload) << "destination " << i;
        // A 20 ms wait with nothing arriving is what shows the datagram went to this destination
        // only once.
        EXPECT_FALSE (peers[(size_t) i]->receive (d, 20)) << "destination " << i << " got it twice";
    }
}

// Zero checks that an empty destination list sends nothing and reports 0; maxClients checks the
// largest list the fanout takes.
INSTANTIATE_TEST_SUITE_P (Counts, DatagramFanoutReach, ::testing::Values (0, 1, 3, maxClients),
                          [] (const auto& param) { return std::to_string (param.param) + "destinations"; });

TEST (DatagramFanout, ADestinationTheSocketRefusesIsSkippedAndTheRestStillReceive)
{
    // Without SO_BROADCAST the kernel refuses the broadcast address at once:
    // the send must go on past it, not stop or retry it forever.
    UdpPeer first ("127.0.0.10"), last ("127.0.0.11");
    const std::vector<Client> clients { clientAt ("127.0.0.10", first.localPort()),
                                        clientAt ("255.255.255.255", 9),
                                        clientAt ("127.0.0.11", last.localPort()) };
    DatagramFanout fanout;
    fanout.setDestinations (clients);
    Sender sender;
    const std::string text = "PING";

    // Of three destinations one is refused, so the return counts only the two sends that went out.
    EXPECT_EQ (fanout.sendToAll (sender.fd, text.data(), (int) text.size()), 2);

    Datagram d;
    ASSERT_TRUE (first.receive (d, 2000));
    EXPECT_EQ (d.text(), text);
    ASSERT_TRUE (last.receive (d, 2000));
    EXPECT_EQ (d.text(), text);
}

TEST (DatagramFanout, NewDestinationsTakeEffectAtTheNextSend)
{
    // older and newer share one address on different ports, standing for one listener that moved.
    UdpPeer older ("127.0.0.10"), newer ("127.0.0.10"), other ("127.0.0.11");
    DatagramFanout fanout;
    Sender sender;
    const std::string text = "META";
    Datagram d;

    fanout.setDestinations ({ clientAt ("127.0.0.10", older.localPort()), clientAt ("127.0.0.11", other.localPort()) });
    fanout.sendToAll (sender.fd, text.data(), (int) text.size());
    ASSERT_TRUE (older.receive (d, 2000));
    ASSERT_TRUE (other.receive (d, 2000));

    // The listener moved to another port, and the other one left.
    fanout.setDestinations ({ clientAt ("127.0.0.10", newer.localPort()) });
    // The destination list is replaced, not merged: after this call neither the old port nor the
    // dropped peer gets anything.
    EXPECT_EQ (fanout.getNumDestinations(), 1);
    EXPECT_EQ (fanout.sendToAll (sender.fd, text.data(), (int) text.size()), 1);
    EXPECT_TRUE (newer.receive (d, 2000));
    EXPECT_FALSE (older.receive (d, 100));
    EXPECT_FALSE (other.receive (d, 100));

    // An empty list leaves nothing to send to, so the count is 0 and the last listener hears
    // nothing.
    fanout.setDestinations ({});
    EXPECT_EQ (fanout.sendToAll (sender.fd, text.data(), (int) text.size()), 0);
    EXPECT_FALSE (newer.receive (d, 100));
}
