// reruduz-listen, run as its own process, against the real processor and
// transport fed by a host thread in real time.

#include "ChildProcess.h"
#include "FloatWav.h"
#include "RealtimeHost.h"
#include "Eventually.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using testing_support::Datagram;
using testing_support::RealtimeHost;
using testing_support::UdpPeer;
using testing_support::eventually;

namespace
{
/** reruduz-listen as a child process. */
struct ListenerProcess : testing_support::ChildProcess
{
    explicit ListenerProcess (const juce::StringArray& args) : ChildProcess (RERUDUZ_LISTEN_BIN, args) {}
};

/** A folder for one run's files, removed with everything in it. */
struct ScratchFolder
{
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
    const juce::File folder = juce::File::createTempFile ("listen-run");
};

struct ListenRun
{
    juce::var summary;
    std::vector<float> recording; // mix.wav
    juce::String output;          // stdout: the JSON summary
    juce::String messages;        // stderr
    int exitCode = -1;
    std::shared_ptr<ScratchFolder> files;

    testing_support::FloatWav readWav (const char* name) const
    {
        return testing_support::readFloatWav (files->folder.getChildFile (name));
    }
};

/** Runs reruduz-listen with --json and --out mix.wav in a scratch folder,
    while duringRun (if any) acts on it, e.g. interrupts it. */
ListenRun runListener (juce::StringArray args, const std::function<void (ListenerProcess&)>& duringRun = {})
{
    ListenRun run;
    run.files = std::make_shared<ScratchFolder>();
    args.addArray ({ "--json", "--out", run.files->folder.getChildFile ("mix.wav").getFullPathName() });

    ListenerProcess listener (args);
    if (duringRun)
        duringRun (listener);
    run.exitCode = listener.wait();
    run.output = listener.standardOutput();
    run.messages = listener.standardError();
    run.summary = juce::JSON::parse (run.output);
    run.recording = run.readWav ("mix.wav").samples;
    return run;
}

/** Where the recording starts within what was played, or -1. */
long lineUp (const std::vector<float>& played, const std::vector<float>& recording, size_t channels = 2)
{
    if (recording.size() < channels)
        return -1;
    for (size_t i = 0; i + recording.size() <= played.size(); i += channels)
        if (std::memcmp (&played[i], recording.data(), channels * sizeof (float)) == 0
            && std::memcmp (&played[i], recording.data(), std::min<size_t> (recording.size(), 2048) * sizeof (float)) == 0)
            return (long) i;
    return -1;
}

juce::int64 number (const juce::var& summary, const char* key) { return (juce::int64) summary[key]; }

/** The recording walked along what was played, one stereo packet at a time. */
struct Comparison
{
    size_t exactPackets = 0, silentPackets = 0;
    std::vector<size_t> framesMissing; // runs the plug-in dropped because its ring was full
    bool corrupted = false;            // a packet that matches nothing that was played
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
            ++c.silentPackets; // a lost packet, filled with silence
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

class ListenerRate : public ::testing::TestWithParam<double>
{};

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
    ~LossyRelay()
    {
        running = false;
        thread.join();
    }

    int port() const { return front.localPort(); }
    int dropped() const { return droppedPackets.load(); }

    /** After this many audio packets, renumbers the rest as if `packets` had
        been lost in between: a long network outage without the wait. */
    void skipNumbersAfter (int afterPackets, uint32_t packets)
    {
        skipAfter = afterPackets;
        skipPackets = packets;
    }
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
                if (isAudio && skipPackets > 0 && audio > skipAfter)
                {
                    auto header = reruduz::readPacketHeader (d.bytes.data());
                    header.sequenceNumber += skipPackets;
                    header.frameCounter += skipPackets * (uint32_t) reruduz::framesPerPacket;
                    header.isFirstPacket = 0;
                    reruduz::writePacketHeader (d.bytes.data(), header);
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
    std::atomic<int> skipAfter { 0 };
    std::atomic<uint32_t> skipPackets { 0 };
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
        std::thread writer ([&] {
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

    std::thread attacker ([&] {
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

TEST (Listener, RecordsWhenThePluginAnswersFromAnotherAddress)
{
    // Sent to 127.0.0.2, the plug-in (bound to every address) answers from
    // 127.0.0.1, as routing picks: like a host with Wi-Fi and Ethernet.
    RealtimeHost host (48000);
    const auto run = runListener ({ "--host", "127.0.0.2", "--seconds", "2" });
    ASSERT_EQ (run.exitCode, 0) << run.messages;

    EXPECT_EQ (run.summary["replyAddress"].toString(), "127.0.0.1");
    EXPECT_TRUE (run.messages.contains ("the plug-in answers from 127.0.0.1")) << run.messages;
    EXPECT_GT (number (run.summary, "packets"), 300);
    EXPECT_EQ (number (run.summary, "lost"), 0);
    EXPECT_EQ (number (run.summary, "foreign"), 0);

    const auto comparison = compareWithPlayed (host.played(), run.recording);
    EXPECT_GT (comparison.exactPackets, 300u);
    EXPECT_EQ (comparison.silentPackets, 0u);
    expectExactExceptStallDrops (comparison, run);
}

namespace
{
/** Lets the listener register and receive for a while, prepares the host
    again with this many channels, waits for the listener to register again
    (its hello comes once a second) and for the new stream to run for
    newStreamMs, then stops the listener. */
void restartWhileListening (RealtimeHost& host, ListenerProcess& listener, int firstStreamMs, int channels, int newStreamMs)
{
    EXPECT_TRUE (eventually ([&] { return host.processor.isConnected(); }, 10000)) << "never registered";
    std::this_thread::sleep_for (std::chrono::milliseconds (firstStreamMs));
    host.restart (channels);
    EXPECT_TRUE (eventually ([&] { return host.processor.isConnected(); }, 5000)) << "never registered again";
    std::this_thread::sleep_for (std::chrono::milliseconds (newStreamMs));
    listener.interrupt();
}
} // namespace

TEST (Listener, KeepsTheRecordedRateWhenANewStreamEndsTheRun)
{
    // The first stream runs past the 4096 numbers whose repeats are
    // remembered; the new stream is too short for a rate estimate of its own.
    RealtimeHost host (96000, 256, 1000);
    const auto run = runListener ({ "--host", "127.0.0.1", "--seconds", "30" }, [&] (ListenerProcess& listener) {
        restartWhileListening (host, listener, 6000, 2, 150);
    });
    ASSERT_EQ (run.exitCode, 0) << run.messages;

    EXPECT_EQ (number (run.summary, "streams"), 2);
    EXPECT_EQ (number (run.summary, "duplicates"), 0);
    EXPECT_TRUE (run.messages.contains ("a new stream began")) << run.messages;

    const auto wav = run.readWav ("mix.wav");
    EXPECT_EQ (wav.rate, 96000u) << "the rate of the stream recorded, not a default";
    EXPECT_EQ (wav.channels, 2);
    EXPECT_EQ ((juce::int64) wav.samples.size() / 2, number (run.summary, "framesRecorded"));
    EXPECT_FALSE (run.files->folder.getChildFile ("mix-2.wav").exists());
}

TEST (Listener, FollowsAChannelCountChangeIntoANewFile)
{
    RealtimeHost host (48000);
    const auto run = runListener ({ "--host", "127.0.0.1", "--seconds", "30" }, [&] (ListenerProcess& listener) {
        restartWhileListening (host, listener, 1200, 1, 1200);
    });
    ASSERT_EQ (run.exitCode, 0) << run.messages;

    EXPECT_TRUE (run.messages.contains ("the stream changed from 2 to 1 channel")) << run.messages;
    EXPECT_EQ (number (run.summary, "streams"), 2);
    EXPECT_EQ (number (run.summary, "otherChannelPackets"), 0);
    EXPECT_EQ (number (run.summary, "channels"), 1);
    ASSERT_TRUE (run.summary["files"].isArray());
    EXPECT_EQ (run.summary["files"].size(), 2);

    // The stereo stream alone in mix.wav, exact.
    const auto stereo = run.readWav ("mix.wav");
    EXPECT_EQ (stereo.channels, 2);
    EXPECT_EQ (stereo.rate, 48000u);
    const auto comparison = compareWithPlayed (host.played (0), stereo.samples);
    EXPECT_GT (comparison.exactPackets, 300u);
    expectExactExceptStallDrops (comparison, run);

    // The mono stream in mix-2.wav: what was played after the restart.
    const auto mono = run.readWav ("mix-2.wav");
    EXPECT_EQ (mono.channels, 1);
    EXPECT_EQ (mono.rate, 48000u);
    EXPECT_GT (mono.samples.size(), 128u * 200u);
    const std::vector<float> firstPacket (mono.samples.begin(), mono.samples.begin() + std::min<long> (128, (long) mono.samples.size()));
    EXPECT_GE (lineUp (host.played (1), firstPacket, 1), 0) << "the mono file starts with mono audio that was played";
    EXPECT_EQ ((juce::int64) (stereo.samples.size() / 2 + mono.samples.size()), number (run.summary, "framesRecorded"));
}

TEST (Listener, CountsTheSilenceThatIsWrittenForAHugeGap)
{
    // 20000 packets (53 s at 48 kHz) missing: far more than a gap is filled.
    constexpr uint32_t missingPackets = 20000;
    constexpr juce::int64 framesAfterTheGap = 96000;
    RealtimeHost host (48000);
    LossyRelay relay (1 << 30);
    relay.skipNumbersAfter (200, missingPackets);

    // Stop once the silence and two seconds after it are in the file; the
    // silence is filled to at most 10 s at 192 kHz.
    const juce::int64 frameLimit = 10 * 192000 + 200 * 128 + framesAfterTheGap;
    const auto run = runListener ({ "--host", "127.0.0.1", "--port", juce::String (relay.port()),
                                    "--frames", juce::String (frameLimit), "--seconds", "20" });
    ASSERT_EQ (run.exitCode, 0) << run.messages;

    const auto silence = number (run.summary, "silenceFrames");
    EXPECT_GE (number (run.summary, "lost"), missingPackets);
    EXPECT_GT (silence, 0);
    EXPECT_LT (silence, (juce::int64) missingPackets * 128) << "a gap is filled only so far";
    EXPECT_EQ (number (run.summary, "framesRecorded"), frameLimit);
    EXPECT_EQ ((juce::int64) run.recording.size() / 2, frameLimit) << "the file holds what was counted";
}

namespace
{
/** True when every backslash escape in the text is one that JSON has. */
bool hasOnlyJsonEscapes (const juce::String& json)
{
    for (auto p = json.getCharPointer(); ! p.isEmpty();)
        if (p.getAndAdvance() == '\\' && ! juce::String ("\"\\/bfnrtu").containsChar (p.getAndAdvance()))
            return false;
    return true;
}

/** True when the text holds no control character but the line ends. */
bool isSafeForATerminal (const juce::String& text)
{
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c != '\n' && (c < 0x20 || (c >= 0x7f && c < 0xa0)))
            return false;
    }
    return true;
}

struct ShownText
{
    const char* sent; // UTF-8, as a region file or a forged datagram may hold it
    const char* shown;
};

const ShownText shownTexts[] {
    { "\x1b[2J\x1b[31mVerse", "\\x1b[2J\\x1b[31mVerse" },
    { "\x1b]0;title\x07"
      "Chorus",
      "\\x1b]0;title\\x07Chorus" },
    { "two\nlines\tand\rback", "two\\nlines\\tand\\rback" },
    { "C1 \xc2\x9b"
      "31m and DEL \x7f",
      "C1 \\x9b31m and DEL \\x7f" },
    { "back\\slash", "back\\\\slash" },
    { "Br\xc3\xbc"
      "cke",
      "Br\xc3\xbc"
      "cke" },
};
} // namespace

TEST (Listener, ControlCharactersFromTheNetworkAreShownEscaped)
{
    RealtimeHost host (48000);
    LossyRelay relay (1 << 30);
    std::thread forger ([&] {
        eventually ([&] { return relay.listenerPort() != 0; }, 10000);
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        for (const auto& text : shownTexts)
        {
            const std::string datagram = std::string ("META") + text.sent;
            relay.inject ({ datagram.begin(), datagram.end() });
        }
    });
    const auto run = runListener ({ "--host", "127.0.0.1", "--port", juce::String (relay.port()), "--seconds", "1.5" });
    forger.join();
    ASSERT_EQ (run.exitCode, 0) << run.messages;

    EXPECT_TRUE (isSafeForATerminal (run.messages)) << run.messages;
    EXPECT_TRUE (hasOnlyJsonEscapes (run.output)) << run.output;
    // The forged names came last, in order.
    const auto& regions = run.summary["regions"];
    const auto firstForged = regions.size() - (int) std::size (shownTexts);
    ASSERT_GE (firstForged, 0) << run.output;

    for (int i = 0; i < (int) std::size (shownTexts); ++i)
    {
        const auto& text = shownTexts[i];
        EXPECT_TRUE (run.messages.contains ("region: " + juce::String::fromUTF8 (text.shown) + "\n")) << text.shown << "\n"
                                                                                                      << run.messages;
        EXPECT_EQ (regions[firstForged + i].toString(), juce::String::fromUTF8 (text.sent)) << "the summary keeps the text";
    }
}
