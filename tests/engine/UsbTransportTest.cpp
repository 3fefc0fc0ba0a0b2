// The transport against real UDP listeners on loopback.

#include "UsbTransport.h"
#include "RingFeeder.h"
#include "Eventually.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

using namespace reruduz;
using testing_support::Datagram;
using testing_support::UdpPeer;
using testing_support::eventually;

namespace
{
// Default wait for a reply or an audio packet, 2 s, used by every helper below unless a test
// passes a shorter wait.
constexpr int replyTimeoutMs = 2000;

// Used both as a receiveMatching predicate and called directly, so that pings, NAME replies and
// other control datagrams are skipped wherever audio is expected.
bool isAudio (const Datagram& d) { return d.isAudio(); }

// Every registration, whatever its text, is answered with "NAME:" followed by this machine's name
// as JUCE reports it; registerPeer compares the reply with this string.
std::string expectedNameReply() { return ("NAME:" + juce::SystemStats::getComputerName()).toStdString(); }

// A fixed seed gives the same samples on every run, so a failing packet can be reproduced; each
// test passes its own seed.
std::vector<float> randomSamples (int n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::vector<float> v ((size_t) n);
    for (auto& s : v)
    {
        const uint32_t bits = rng();
        // The raw 32 bits become the float, so NaNs and denormals occur; samples are therefore
        // compared with memcmp, never with ==, and any conversion of a sample on its way to the
        // socket shows as a mismatch.
        std::memcpy (&s, &bits, sizeof (s)); // any bit pattern, NaNs included
    }
    return v;
}

} // namespace

// Each test owns one ring and at most one running transport; start builds and starts it, and
// TearDown stops it if a test left it running.
class UsbTransportTest : public ::testing::Test
{
protected:
    AudioRingBuffer ring;
    std::unique_ptr<UsbTransport> transport;

    // Two channels unless a test asks otherwise; the ring is shared by reference, so samples
    // written to it after start reach the transport's loop.
    void start (int numChannels = 2)
    {
        transport = std::make_unique<UsbTransport> (ring, numChannels);
        transport->startStreaming();
    }

    void TearDown() override
    {
        // Stopping before the reset is the same order StopEmptiesTheTableAndSendsNothing checks,
        // and stopping an already stopped transport is harmless there too.
        if (transport != nullptr)
            transport->stopStreaming();
        transport.reset();
    }

    /** Registers with text and checks the "NAME:" reply. */
    static bool registerPeer (UdpPeer& peer, const std::string& text)
    {
        Datagram reply;
        // True only if a reply arrived within replyTimeoutMs and its text is exactly the NAME
        // reply; a lost or different reply fails the registration.
        return testing_support::registerWith (peer, text, reply, replyTimeoutMs) && reply.text() == expectedNameReply();
    }

    static bool receiveAudio (UdpPeer& peer, Datagram& out, int timeoutMs = replyTimeoutMs)
    {
        return peer.receiveMatching (out, timeoutMs, isAudio);
    }
};

//==============================================================================
TEST_F (UsbTransportTest, IdleBeforeAnyClient)
{
    start();
    // Gives the loop time to start, so a transport that wrongly counted itself connected would
    // show it.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_FALSE (transport->isConnected());
    EXPECT_EQ (transport->getClientInfo(), "No clients connected");
}

TEST_F (UsbTransportTest, RegistrationNamesAndReplies)
{
    start();
    UdpPeer first ("127.0.0.1"), second ("127.0.0.2"), third ("127.0.0.3");

    // The name after "hello:" is trimmed: "  Anna  " is listed as "Anna".
    ASSERT_TRUE (registerPeer (first, "hello:  Anna  "));
    EXPECT_TRUE (transport->isConnected());
    EXPECT_EQ (transport->getClientInfo(), "Anna");

    // "hello" without the colon is not a named registration, so the entry is listed by its address
    // text.
    ASSERT_TRUE (registerPeer (second, "hello"));
    EXPECT_EQ (transport->getClientInfo(), "Anna\n127.0.0.2");

    ASSERT_TRUE (registerPeer (third, "Bye\n")); // any other text registers under the address
    EXPECT_EQ (transport->getClientInfo(), "Anna\n127.0.0.2\n127.0.0.3");

    // A refresh without "hello:" takes the address text as the name; order is kept.
    ASSERT_TRUE (registerPeer (first, "ping back"));
    // The refreshed entry keeps its first place in the list; only its name changes.
    EXPECT_EQ (transport->getClientInfo(), "127.0.0.1\n127.0.0.2\n127.0.0.3");

    ASSERT_TRUE (registerPeer (third, "hello:"));
    // "hello:" with nothing after it gives an empty name, so the info ends in a line break
    // followed by an empty third line.
    EXPECT_EQ (transport->getClientInfo(), "127.0.0.1\n127.0.0.2\n");
}

TEST_F (UsbTransportTest, EmptyDatagramIsIgnored)
{
    start();
    UdpPeer peer;
    // A zero-length datagram gets no reply and registers nothing.
    peer.send ("", 0);
    Datagram d;
    EXPECT_FALSE (peer.receive (d, 300));
    EXPECT_FALSE (transport->isConnected());
}

TEST_F (UsbTransportTest, LongAndNonAsciiNames)
{
    start();
    UdpPeer a ("127.0.0.1"), b ("127.0.0.2");

    // The datagram is 300 bytes, "hello:" plus 294 letters; only 249 of those letters reach the
    // listed name.
    ASSERT_TRUE (registerPeer (a, "hello:" + std::string (294, 'x')));
    EXPECT_EQ (transport->getClientInfo(), juce::String::repeatedString ("x", 249));

    // A second registration from the same address replaces the name, and the UTF-8 bytes are
    // decoded, so "café" is shown.
    ASSERT_TRUE (registerPeer (a, "hello:caf\xC3\xA9"));
    EXPECT_EQ (transport->getClientInfo(), juce::String::fromUTF8 ("caf\xC3\xA9"));
    juce::ignoreUnused (b);
}

TEST_F (UsbTransportTest, EachListenerIsOneLineWhateverItsNameHolds)
{
    start();
    UdpPeer a ("127.0.0.1"), b ("127.0.0.2");

    // A forged line break must not show a listener that is not there.
    ASSERT_TRUE (registerPeer (a, "hello:Anna\nBen\r\x01\x7f x"));
    // The leading tab is trimmed like leading spaces, so the name is "Carl".
    ASSERT_TRUE (registerPeer (b, "hello:\tCarl"));
    EXPECT_EQ (transport->getClientInfo(), "Anna Ben    x\nCarl");
}

TEST_F (UsbTransportTest, TwoPortsOnOneAddressShareOneEntry)
{
    start (1);
    UdpPeer older ("127.0.0.1"), newer ("127.0.0.1");
    ASSERT_TRUE (registerPeer (older, "hello:old"));
    ASSERT_TRUE (registerPeer (newer, "hello:new"));
    EXPECT_EQ (transport->getClientInfo(), "new");

    // Datagrams older received before the second registration are cleared first, so any audio it
    // receives later must be new.
    older.drain (20);
    const auto samples = randomSamples (128, 7);
    ring.write (samples.data(), 128);

    Datagram packet;
    EXPECT_TRUE (receiveAudio (newer, packet));
    EXPECT_FALSE (receiveAudio (older, packet, 300)) << "only the latest port receives audio";
}

//==============================================================================
class UsbTransportAudio : public UsbTransportTest, public ::testing::WithParamInterface<int>
{};

TEST_P (UsbTransportAudio, PacketsCarryTheRingBitExactInOrder)
{
    const int channels = GetParam();
    start (channels);
    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "hello:listener"));

    constexpr int numPackets = 40;
    // framesPerPacket frames times the channel count: 128 samples for mono, 256 for stereo, as the
    // header checks below confirm.
    const int samplesPerPacket = framesPerPacket * channels;
    const auto samples = randomSamples (numPackets * samplesPerPacket, 42u + (unsigned) channels);

    // Written in uneven pieces, as host blocks would be; never more than fits.
    size_t written = 0;
    std::vector<Datagram> packets;
    Datagram d;
    while (packets.size() < (size_t) numPackets)
    {
        // Pieces of at most 301 samples, never more than the ring's free space; 301 is not a
        // multiple of 128 or 256, so packet boundaries fall inside pieces.
        const auto piece = std::min<size_t> ({ (size_t) 301, samples.size() - written, (size_t) ring.getFreeSpace() });
        ring.write (samples.data() + written, (int) piece);
        written += piece;

        // While writing, waits only 1 ms so the ring keeps being fed; once all samples are written
        // it waits the full timeout, and a timeout then ends the loop.
        if (peer.receive (d, written == samples.size() ? replyTimeoutMs : 1))
        {
            if (isAudio (d))
                packets.push_back (d);
        }
        else if (written == samples.size())
        {
            break;
        }
    }

    ASSERT_EQ (packets.size(), (size_t) numPackets);
    for (int i = 0; i < numPackets; ++i)
    {
        const auto& bytes = packets[(size_t) i].bytes;
        // Payload is 128 frames × channels × 4 bytes per float: 512 bytes for mono, 1024 for
        // stereo.
        ASSERT_EQ ((int) bytes.size(), packetHeaderSize + 512 * channels);
        const auto header = readPacketHeader (bytes.data());
        EXPECT_EQ (header.sequenceNumber, (uint32_t) i);
        // The frame counter counts frames, not samples, so it grows by 128 per packet for both
        // channel counts: packet 3 carries 384.
        EXPECT_EQ (header.frameCounter, (uint32_t) (128 * i));
        EXPECT_EQ (header.framesPerPacket, 128);
        EXPECT_EQ (header.numChannels, channels);
        // Only the packet with sequence number 0 is marked as first.
        EXPECT_EQ (header.isFirstPacket, i == 0 ? 1 : 0);
        // Packet i carries samples from i × samplesPerPacket onward: stereo packet 2 starts at
        // sample 512.
        ASSERT_EQ (std::memcmp (bytes.data() + packetHeaderSize, samples.data() + (size_t) i * (size_t) samplesPerPacket,
                                (size_t) samplesPerPacket * sizeof (float)),
                   0)
            << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (MonoAndStereo, UsbTransportAudio, ::testing::Values (1, 2),
                          [] (const auto& param) { return std::to_string (param.param) + "ch"; });

TEST_F (UsbTransportTest, PacketWaitsForAWholePacketOfSamples)
{
    start (2);
    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "hello:x"));

    const auto samples = randomSamples (256, 3);
    // 255 samples are one short of a stereo packet of 256, so nothing may be sent and the ring
    // keeps all of them.
    ring.write (samples.data(), 255);
    Datagram d;
    EXPECT_FALSE (receiveAudio (peer, d, 300));
    EXPECT_EQ (ring.getNumReady(), 255);

    // The 256th sample completes the packet; sending it takes all 256 samples from the ring.
    ring.write (samples.data() + 255, 1);
    ASSERT_TRUE (receiveAudio (peer, d));
    EXPECT_EQ (ring.getNumReady(), 0);
    EXPECT_EQ (std::memcmp (d.bytes.data() + packetHeaderSize, samples.data(), 256 * sizeof (float)), 0);
}

TEST_F (UsbTransportTest, ChannelCountOutsideTheHeaderRangeIsLimited)
{
    start (0);
    // Zero channels is raised to 1, so the stream below is mono.
    EXPECT_EQ (transport->getNumChannels(), 1);
    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "hello:x"));

    // Nothing in the ring: a zero-channel stream must not turn into a flood of header-only packets.
    Datagram d;
    // Any datagram that is not a control message counts here, so even a header-only packet would
    // fail the check.
    EXPECT_FALSE (peer.receiveMatching (d, 300, [] (const Datagram& x) { return ! x.isControl(); }));

    const auto samples = randomSamples (128, 5);
    ring.write (samples.data(), 128);
    ASSERT_TRUE (receiveAudio (peer, d));
    // 524 bytes is the header plus 128 mono floats (512 bytes).
    EXPECT_EQ (d.bytes.size(), 524u);

    AudioRingBuffer otherRing;
    // These transports are never started; the channel count is clamped when the object is built:
    // 300 becomes 255 and -1 becomes 1.
    EXPECT_EQ (UsbTransport (otherRing, 300).getNumChannels(), 255);
    EXPECT_EQ (UsbTransport (otherRing, -1).getNumChannels(), 1);
}

//==============================================================================
TEST_F (UsbTransportTest, ByeRemovesAtOnceAndOnlyItsAddress)
{
    start();
    UdpPeer a ("127.0.0.1"), b ("127.0.0.2"), stranger ("127.0.0.9");
    ASSERT_TRUE (registerPeer (a, "hello:A"));
    ASSERT_TRUE (registerPeer (b, "hello:B"));

    // A bye from an address that never registered gets no reply and leaves the table as it was.
    stranger.send ("bye");
    Datagram d;
    EXPECT_FALSE (stranger.receive (d, 200)) << "no reply to an unknown bye";
    EXPECT_EQ (transport->getClientInfo(), "A\nB");

    UdpPeer aOtherPort ("127.0.0.1");
    aOtherPort.send ("bye"); // the address is the key, whatever port
    // A bye has no reply, so the test polls the client list until the removal shows.
    EXPECT_TRUE (eventually ([&] { return transport->getClientInfo() == "B"; }, replyTimeoutMs));

    b.send ("bye");
    EXPECT_TRUE (eventually ([&] { return ! transport->isConnected(); }, replyTimeoutMs));
    EXPECT_EQ (transport->getClientInfo(), "No clients connected");
}

TEST_F (UsbTransportTest, SamplesLeftAtByeGoOutFirstToTheNextClient)
{
    start (1);
    UdpPeer a ("127.0.0.1"), b ("127.0.0.2");
    ASSERT_TRUE (registerPeer (a, "hello:A"));
    a.send ("bye");
    // The table is empty here, so the samples written next have no client to go to.
    ASSERT_TRUE (eventually ([&] { return ! transport->isConnected(); }, replyTimeoutMs));

    const auto samples = randomSamples (128, 11);
    ring.write (samples.data(), 128);
    ASSERT_TRUE (registerPeer (b, "hello:B"));
    Datagram d;
    ASSERT_TRUE (receiveAudio (b, d));
    // The next client starts a new stream at sequence 0, and its first packet holds the samples
    // written while no one listened.
    EXPECT_EQ (readPacketHeader (d.bytes.data()).sequenceNumber, 0u);
    EXPECT_EQ (std::memcmp (d.bytes.data() + packetHeaderSize, samples.data(), 128 * sizeof (float)), 0);
}

TEST_F (UsbTransportTest, SilentClientIsDroppedAtTheSweepAfterFiveSeconds)
{
    start();
    UdpPeer quiet ("127.0.0.1"), chatty ("127.0.0.2");
    ASSERT_TRUE (registerPeer (quiet, "hello:quiet"));
    const auto registeredAt = std::chrono::steady_clock::now();
    ASSERT_TRUE (registerPeer (chatty, "hello:chatty"));

    int pingsToQuiet = 0;
    bool dropped = false;
    // Chatty refreshes every 100 ms while quiet sends nothing after registering; the wait gives up
    // after 15 s.
    while (! dropped && std::chrono::steady_clock::now() - registeredAt < std::chrono::seconds (15))
    {
        chatty.send ("hello:chatty");
        Datagram d;
        // A zero timeout drains what quiet has already received without waiting, counting the
        // pings among it.
        while (quiet.receive (d, 0))
            pingsToQuiet += d.isPing() ? 1 : 0;
        // Dropped means the list is exactly "chatty": quiet is gone and chatty remains.
        dropped = transport->getClientInfo() == "chatty";
        if (! dropped)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    const auto silentFor = std::chrono::steady_clock::now() - registeredAt;
    EXPECT_TRUE (dropped);
    EXPECT_GT (silentFor, std::chrono::milliseconds (5000)) << "dropped before its time-out";
    EXPECT_GE (pingsToQuiet, 1) << "a silent client keeps receiving pings until it is dropped";
    EXPECT_TRUE (transport->isConnected());
}

TEST_F (UsbTransportTest, PingSweepComesEvery2000Passes)
{
    // With the ring kept full every pass sends one audio packet, so the
    // packets between two consecutive PINGs count the passes between sweeps.
    // A pass that finds the ring short sends nothing and sleeps 1 ms, and a
    // reader that falls behind loses packets (and maybe a PING) to its
    // socket: an interval in which no two packets arrived 0.5 ms apart or
    // more, and whose sequence numbers run on without a gap, had neither, and
    // its count is exact.
    start (1);
    UdpPeer peer;
    peer.stampArrivals();
    ASSERT_TRUE (registerPeer (peer, "hello:counter"));

    const testing_support::RingFeeder feeder (ring);
    std::vector<int> exactIntervals, allIntervals;
    // Audio before the first PING has no starting sweep, so it is not counted while count is -1.
    int count = -1; // until the first PING
    bool unbroken = true;
    double lastArrival = 0.0;
    uint32_t lastSequence = 0;
    Datagram d;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    // Stops after four exact intervals, twenty in all, 30 s, or 3 s without a datagram.
    while (exactIntervals.size() < 4 && allIntervals.size() < 20 && std::chrono::steady_clock::now() < deadline
           && peer.receive (d, 3000))
    {
        if (d.isPing())
        {
            if (count >= 0)
            {
                allIntervals.push_back (count);
                if (unbroken)
                    exactIntervals.push_back (count);
            }
            count = 0;
            unbroken = true;
            lastArrival = d.arrivalSeconds;
        }
        else if (isAudio (d))
        {
            const auto sequence = readPacketHeader (d.bytes.data()).sequenceNumber;
            if (count >= 0)
            {
                ++count;
                // Any gap of 0.5 ms or more, or a skipped sequence number (41 after 39, say),
                // marks the interval inexact.
                unbroken = unbroken && d.arrivalSeconds - lastArrival < 0.0005 && sequence == lastSequence + 1;
            }
            lastArrival = d.arrivalSeconds;
            lastSequence = sequence;
        }
    }

    ASSERT_FALSE (allIntervals.empty());
    // Without an exact interval the counts say nothing about the sweep, so the test is skipped
    // instead of failed.
    if (exactIntervals.empty())
        GTEST_SKIP() << "every interval had a pass that found the ring short or a packet this reader lost "
                        "(a busy machine): " << ::testing::PrintToString (allIntervals);
    for (const auto interval : exactIntervals)
        EXPECT_EQ (interval, 2000) << ::testing::PrintToString (exactIntervals);
}

//==============================================================================
TEST_F (UsbTransportTest, StopEmptiesTheTableAndSendsNothing)
{
    start (1);
    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "hello:x"));

    // Stopping empties the client table at once, with no bye being sent.
    transport->stopStreaming();
    EXPECT_FALSE (transport->isConnected());
    EXPECT_EQ (transport->getClientInfo(), "No clients connected");

    peer.drain (20);
    const auto samples = randomSamples (1024, 1);
    ring.write (samples.data(), 1024);
    peer.send ("hello:again");
    Datagram d;
    // With samples in the ring and a fresh hello, any datagram here would show that the stopped
    // loop still runs.
    EXPECT_FALSE (peer.receive (d, 300)) << "nothing at all after stop: no bye, no audio, no reply";

    transport->stopStreaming(); // a second stop is harmless
    transport.reset();          // and so is the destructor after it
}

TEST_F (UsbTransportTest, PortHeldByAnotherSocketLeavesTheTransportIdle)
{
    UdpPeer holder ("0.0.0.0", listenPort, false); // no address reuse: the port is taken for good
    ASSERT_TRUE (holder.isBound());
    start();

    UdpPeer peer;
    peer.send ("hello:x");
    Datagram d;
    // The hello reached the holder, so the transport has no socket on the port and stays without
    // clients.
    EXPECT_TRUE (holder.receive (d, replyTimeoutMs)) << "the datagram went to the other socket";
    EXPECT_FALSE (peer.receive (d, 300));
    EXPECT_FALSE (transport->isConnected());
    EXPECT_EQ (transport->getClientInfo(), "No clients connected");
}

TEST_F (UsbTransportTest, PortTakenByAnotherTransportStaysWithIt)
{
    // JUCE's sockets ask for address reuse; on Linux a second socket bound
    // that way would receive every datagram meant for the first.
    start();
    AudioRingBuffer otherRing;
    UsbTransport other (otherRing, 2);
    // Started while the first transport holds the port, this one gets no datagrams for now.
    other.startStreaming();

    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "hello:first"));
    EXPECT_EQ (transport->getClientInfo(), "first");
    EXPECT_EQ (other.getClientInfo(), "No clients connected");

    // When the first one stops, the second takes the port over.
    transport->stopStreaming();
    // Retried for up to 5 s until the second transport binds the port and answers the
    // registration.
    EXPECT_TRUE (eventually ([&] { return registerPeer (peer, "hello:second"); }, 5000));
    EXPECT_EQ (other.getClientInfo(), "second");
    other.stopStreaming();
}

TEST_F (UsbTransportTest, StartingLeavesTheHostsEnvironmentAlone)
{
    // Changing the environment inside a running multithreaded host races
    // with every other thread's getenv.
    unsetenv ("AVAHI_COMPAT_NOWARN");
    const auto before = juce::StringArray (environ);
    start();
    transport->stopStreaming();
    // Every environment entry must be the same after start and stop as before them.
    EXPECT_EQ (juce::StringArray (environ), before);
}

TEST_F (UsbTransportTest, TableIsCappedAndKnownListenersKeepWorking)
{
    start (1);
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (int i = 1; i <= maxClients + 1; ++i)
        peers.push_back (std::make_unique<UdpPeer> (("127.0.0." + std::to_string (i)).c_str()));

    for (int i = 0; i < maxClients; ++i)
        ASSERT_TRUE (registerPeer (*peers[(size_t) i], "hello:p" + std::to_string (i))) << i;

    auto& extra = *peers.back();
    extra.send ("hello:one too many");
    Datagram d;
    EXPECT_FALSE (extra.receive (d, 300)) << "no reply for an address beyond the cap";
    // A full table does not push out its oldest entry: the first line is still p0.
    EXPECT_EQ (transport->getClientInfo().upToFirstOccurrenceOf ("\n", false, false), "p0");
    // Exactly maxClients lines, one per registered listener.
    EXPECT_EQ (juce::StringArray::fromLines (transport->getClientInfo()).size(), maxClients);

    // A known listener refreshes normally while the table is full.
    ASSERT_TRUE (registerPeer (*peers[5], "hello:renamed"));

    const auto samples = randomSamples (128, 9);
    ring.write (samples.data(), 128);
    // Each listener in the full table gets the same packet.
    for (int i = 0; i < maxClients; ++i)
        ASSERT_TRUE (receiveAudio (*peers[(size_t) i], d)) << "listener " << i;
    EXPECT_FALSE (extra.receive (d, 200)) << "no audio beyond the cap";

    // A slot freed by "bye" can be taken.
    peers[0]->send ("bye");
    // The bye frees the first slot, so the extra address can now register and gets its NAME reply.
    EXPECT_TRUE (registerPeer (extra, "hello:late"));
}

TEST_F (UsbTransportTest, QueriesFromAnotherThreadWhileTheLoopRuns)
{
    start (1);
    std::atomic<bool> stop { false };
    std::atomic<int> inconsistent { 0 }, queries { 0 };

    // Reads the list while the loop changes it; any text other than the four possible states would
    // be a partly updated table.
    std::thread observer ([&] {
        while (! stop)
        {
            const auto info = transport->getClientInfo();
            if (info != "No clients connected" && info != "A" && info != "A\nB" && info != "B")
                ++inconsistent;
            // The result is unused; the call runs alongside the loop only to exercise concurrent
            // access.
            transport->isConnected();
            ++queries;
        }
    });

    UdpPeer a ("127.0.0.1"), b ("127.0.0.2");
    const auto samples = randomSamples (128, 2);
    for (int round = 0; round < 20; ++round)
    {
        EXPECT_TRUE (registerPeer (a, "hello:A"));
        EXPECT_TRUE (registerPeer (b, "hello:B"));
        ring.write (samples.data(), 128);
        a.send ("bye");
        b.send ("bye");
        // Each round ends with an empty table, so every round starts from the same state.
        EXPECT_TRUE (eventually ([&] { return ! transport->isConnected(); }, replyTimeoutMs));
    }

    stop = true;
    observer.join();
    EXPECT_EQ (inconsistent.load(), 0);
    EXPECT_GT (queries.load(), 0);
}
