// reruduz-listen, run as its own process, against the real processor and
// transport fed by a host thread in real time.

#include "PluginProcessor.h"
#include "FloatWav.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using testing_support::Datagram;
using testing_support::UdpPeer;

namespace
{
/** The host side: a processor rendering a deterministic signal in real time. */
class RealtimeHost
{
public:
    /** catchUpMs: how late a block may be and still be caught up (a device's
        buffer); after a longer stall the host goes on from now. */
    RealtimeHost (double rate, int block = 256, int catchUpMs = 20)
        : sampleRate (rate), blockSize (block), catchUp (catchUpMs)
    {
        processor.prepareToPlay (rate, block);
        thread = std::thread ([this] { render(); });
    }

    ~RealtimeHost()
    {
        running = false;
        thread.join();
        processor.releaseResources();
    }

    /** Everything played, interleaved stereo. */
    std::vector<float> played()
    {
        const std::lock_guard<std::mutex> lock (playedLock);
        return tapped;
    }

    ReruduzProcessor processor;

private:
    void render()
    {
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        juce::Random random (99);
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
            std::chrono::duration<double> ((double) blockSize / sampleRate));
        auto due = std::chrono::steady_clock::now();

        while (running)
        {
            // Like a device with a buffer: a late wake-up within it is caught
            // up; after a longer stall (an xrun) it goes on from now.
            std::this_thread::sleep_until (due);
            due = std::max (due, std::chrono::steady_clock::now() - catchUp) + period;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

            processor.processBlock (block, midi);

            {
                const std::lock_guard<std::mutex> lock (playedLock);
                for (int i = 0; i < blockSize; ++i)
                    for (int ch = 0; ch < 2; ++ch)
                        tapped.push_back (block.getSample (ch, i));
            }
        }
    }

    const double sampleRate;
    const int blockSize;
    const std::chrono::milliseconds catchUp;
    std::atomic<bool> running { true };
    std::thread thread;
    std::mutex playedLock;
    std::vector<float> tapped;
};

struct ListenRun
{
    juce::var summary;
    std::vector<float> recording;
    juce::String output;
    int exitCode = -1;
};

ListenRun runListener (juce::StringArray args)
{
    juce::TemporaryFile wav (".wav");
    args.insert (0, RERUDUZ_LISTEN_BIN);
    args.addArray ({ "--json", "--out", wav.getFile().getFullPathName() });

    ListenRun run;
    juce::ChildProcess child;
    if (! child.start (args, juce::ChildProcess::wantStdOut))
        return run;
    run.output = child.readAllProcessOutput();
    child.waitForProcessToFinish (30000);
    run.exitCode = (int) child.getExitCode();
    run.summary = juce::JSON::parse (run.output);
    run.recording = testing_support::readFloatWav (wav.getFile()).samples;
    return run;
}

/** Where the recording starts within what was played, or -1. */
long lineUp (const std::vector<float>& played, const std::vector<float>& recording)
{
    if (recording.size() < 2)
        return -1;
    for (size_t i = 0; i + recording.size() <= played.size(); i += 2)
        if (std::memcmp (&played[i], recording.data(), 2 * sizeof (float)) == 0
            && std::memcmp (&played[i], recording.data(), std::min<size_t> (recording.size(), 2048) * sizeof (float)) == 0)
            return (long) i;
    return -1;
}

juce::int64 number (const juce::var& summary, const char* key) { return (juce::int64) summary[key]; }

/** The recording walked along what was played, one stereo packet at a time. */
struct Comparison
{
    size_t exactPackets = 0, silentPackets = 0;
    std::vector<size_t> framesMissing;   // runs the plug-in dropped because its ring was full
    bool corrupted = false;              // a packet that matches nothing that was played
};

Comparison compareWithPlayed (const std::vector<float>& played, const std::vector<float>& recording)
{
    constexpr size_t packet = 2 * 128;
    constexpr size_t searchLimit = 2 * 2 * 96000; // two seconds of stereo
    Comparison c;
    const auto start = lineUp (played, std::vector<float> (recording.begin(), recording.begin() + (long) std::min (packet, recording.size())));
    if (start < 0)
    {
        c.corrupted = true;
        return c;
    }

    const auto frameMatches = [&] (size_t at, size_t p) { return at + 2 <= played.size() && std::memcmp (&played[at], &recording[p], 2 * sizeof (float)) == 0; };
    const auto runMatches = [&] (size_t at, size_t p, size_t n) { return at + n <= played.size() && std::memcmp (&played[at], &recording[p], n * sizeof (float)) == 0; };

    // Frame by frame: a drop inside the ring can fall in the middle of a packet.
    for (size_t p = 0, at = (size_t) start; p + 2 <= recording.size();)
    {
        if (frameMatches (at, p))
        {
            p += 2;
            at += 2;
        }
        else if (p % packet == 0 && p + packet <= recording.size()
                 && std::all_of (&recording[p], &recording[p] + packet, [] (float x) { return x == 0.0f; }))
        {
            ++c.silentPackets;          // a lost packet, filled with silence
            p += packet;
            at += packet;
        }
        else
        {
            const auto probe = std::min<size_t> (64, recording.size() - p);
            auto found = at + 2;
            while (found < at + searchLimit && found + probe <= played.size() && ! runMatches (found, p, probe))
                found += 2;
            if (! runMatches (found, p, probe))
            {
                c.corrupted = true;
                return c;
            }
            c.framesMissing.push_back ((found - at) / 2);
            at = found;
        }
    }

    c.exactPackets = recording.size() / packet - c.silentPackets;
    return c;
}

/** Every received frame is exact and in order. Whole frames may be missing
    only where the stream stalled longer than the plug-in's ring holds (85 ms
    at 48 kHz): then the ring was full and the plug-in dropped them, as it must. */
void expectExactExceptStallDrops (const Comparison& c, const ListenRun& run)
{
    EXPECT_FALSE (c.corrupted) << "a received packet matches nothing that was played";
    if (! c.framesMissing.empty())
        EXPECT_GT ((double) run.summary["longestGapMs"], 60.0)
            << "frames are missing though the stream never stalled long enough to fill the ring";
}
} // namespace

TEST (Listener, FindsRegistersRecordsBitExactAndSaysBye)
{
    RealtimeHost host (48000);
    const auto run = runListener ({ "--name", "e2e", "--seconds", "3" });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    EXPECT_TRUE ((bool) run.summary["discovered"]) << "found by DNS-SD";
    EXPECT_EQ (run.summary["plugin"].toString(), juce::SystemStats::getComputerName());
    EXPECT_GT (number (run.summary, "packets"), 500);
    EXPECT_EQ (number (run.summary, "lost"), 0);
    EXPECT_EQ (number (run.summary, "channels"), 2);

    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_FALSE (host.processor.isConnected()) << "\"bye\" emptied the table";

    const auto comparison = compareWithPlayed (host.played(), run.recording);
    EXPECT_EQ (comparison.silentPackets, 0u);
    EXPECT_GT (comparison.exactPackets, 500u);
    expectExactExceptStallDrops (comparison, run);
}

class ListenerRate : public ::testing::TestWithParam<double> {};

TEST_P (ListenerRate, EstimatesTheSampleRateFromArrivals)
{
    // The host keeps the exact average rate: it catches up after any stall.
    RealtimeHost host (GetParam(), 256, 1000);
    const auto run = runListener ({ "--host", "127.0.0.1", "--seconds", "2.5" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_FALSE ((bool) run.summary["discovered"]);
    EXPECT_EQ ((double) run.summary["rate"], GetParam()) << "raw estimate " << (double) run.summary["estimatedRate"];
}

INSTANTIATE_TEST_SUITE_P (Rates, ListenerRate, ::testing::Values (44100.0, 48000.0, 96000.0));

namespace
{
/** A UDP relay between one listener and the plug-in that drops every n-th
    audio packet and can inject datagrams as if they came from the plug-in. */
class LossyRelay
{
public:
    explicit LossyRelay (int dropEvery) : every (dropEvery)
    {
        thread = std::thread ([this] { run(); });
    }
    ~LossyRelay() { running = false; thread.join(); }

    int port() const { return front.localPort(); }
    int dropped() const { return droppedPackets.load(); }
    int listenerPort() const { return clientPort.load(); }

    void inject (const std::vector<uint8_t>& bytes)
    {
        const std::lock_guard<std::mutex> lock (injectLock);
        injections.push_back (bytes);
    }

private:
    void run()
    {
        Datagram d;
        int audio = 0;
        while (running)
        {
            if (front.receive (d, 1))
            {
                clientPort = lastClientPort (d);
                back.send (d.bytes.data(), d.bytes.size(), "127.0.0.1", 17394);
            }
            while (back.receive (d, 0) && clientPort > 0)
            {
                const bool isAudio = ! d.isControl();
                if (isAudio && ++audio % every == 0)
                {
                    ++droppedPackets;
                    continue;
                }
                front.send (d.bytes.data(), d.bytes.size(), "127.0.0.1", clientPort);
            }
            const std::lock_guard<std::mutex> lock (injectLock);
            for (auto& bytes : injections)
                if (clientPort > 0)
                    front.send (bytes.data(), bytes.size(), "127.0.0.1", clientPort);
            if (clientPort > 0)
                injections.clear();
        }
    }

    int lastClientPort (const Datagram&) const { return front.lastSenderPort(); }

    const int every;
    UdpPeer front { "127.0.0.1" }, back { "127.0.0.1" };
    std::atomic<bool> running { true };
    std::atomic<int> droppedPackets { 0 }, clientPort { 0 };
    std::mutex injectLock;
    std::vector<std::vector<uint8_t>> injections;
    std::thread thread;
};
} // namespace

TEST (Listener, CountsLostPacketsAndFillsThemWithSilence)
{
    RealtimeHost host (48000);
    LossyRelay relay (10);
    const auto run = runListener ({ "--host", "127.0.0.1", "--port", juce::String (relay.port()), "--seconds", "2" });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const auto lost = number (run.summary, "lost");
    EXPECT_GT (lost, 10);
    EXPECT_NEAR ((double) lost, (double) relay.dropped(), 2.0) << "every dropped packet is counted";
    EXPECT_EQ (number (run.summary, "silenceFrames"), lost * 128);

    // Around the gaps the recording still matches what was played, frame for
    // frame: every packet is either exact or the silence of a lost one.
    const auto comparison = compareWithPlayed (host.played(), run.recording);
    EXPECT_EQ (comparison.exactPackets + comparison.silentPackets, run.recording.size() / 256);
    EXPECT_EQ ((juce::int64) comparison.silentPackets, lost);
    expectExactExceptStallDrops (comparison, run);
}

TEST (Listener, RegionNamesArrive)
{
    juce::TemporaryFile home ("listener-home");
    home.getFile().createDirectory();
    const auto savedHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    setenv ("HOME", home.getFile().getFullPathName().toRawUTF8(), 1);

    {
        RealtimeHost host (48000);
        std::thread writer ([&]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1000));
            home.getFile().getChildFile (".reruduz_region").replaceWithText ("Bridge", false, false, "\n");
        });
        const auto run = runListener ({ "--host", "127.0.0.1", "--seconds", "2.5" });
        writer.join();
        ASSERT_EQ (run.exitCode, 0) << run.output;
        ASSERT_TRUE (run.summary["regions"].isArray());
        EXPECT_EQ (run.summary["regions"].size(), 1);
        EXPECT_EQ (run.summary["regions"][0].toString(), "Bridge");
    }

    setenv ("HOME", savedHome.toRawUTF8(), 1);
    home.getFile().deleteRecursively();
}

TEST (Listener, BadInputIsCountedAndNeverRecorded)
{
    RealtimeHost host (48000);
    LossyRelay relay (1 << 30); // drops nothing

    std::thread attacker ([&]
    {
        while (relay.listenerPort() == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        std::this_thread::sleep_for (std::chrono::milliseconds (300));

        // From the plug-in's address: wrong lengths, a bad header, another channel count.
        std::vector<uint8_t> monoPacket ((size_t) reruduz::audioPacketSize (1), 0x41);
        reruduz::writePacketHeader (monoPacket.data(), { 77, 77 * 128, 128, 1, 0 });
        std::vector<uint8_t> badHeader ((size_t) reruduz::audioPacketSize (2), 0x42);
        reruduz::writePacketHeader (badHeader.data(), { 78, 78 * 128, 64, 2, 0 });
        for (const auto& bytes : { std::vector<uint8_t> (7, 1), std::vector<uint8_t> (1037, 2), badHeader, monoPacket })
            relay.inject (bytes);

        // A flood from another address.
        UdpPeer stranger ("127.0.0.5");
        std::vector<uint8_t> junk (1036, 0x7F);
        for (int i = 0; i < 500; ++i)
            stranger.send (junk.data(), junk.size(), "127.0.0.1", relay.listenerPort());
    });

    const auto run = runListener ({ "--host", "127.0.0.1", "--port", juce::String (relay.port()), "--seconds", "2" });
    attacker.join();
    ASSERT_EQ (run.exitCode, 0) << run.output;

    EXPECT_GE (number (run.summary, "malformed"), 3);
    EXPECT_EQ (number (run.summary, "otherChannelPackets"), 1);
    EXPECT_GE (number (run.summary, "foreign"), 400);
    EXPECT_EQ (number (run.summary, "lost"), 0);

    // Nothing but the plug-in's audio reached the recording.
    const auto comparison = compareWithPlayed (host.played(), run.recording);
    EXPECT_EQ (comparison.silentPackets, 0u);
    expectExactExceptStallDrops (comparison, run);
}
