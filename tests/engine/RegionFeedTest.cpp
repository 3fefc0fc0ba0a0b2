// The region-name feed: ~/.reruduz_region forwarded as "META" datagrams.
// HOME points at a fresh folder for each test.

#include "RegionFile.h"
#include "UsbTransport.h"
#include "RingFeeder.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

using namespace reruduz;
using testing_support::Datagram;
using testing_support::UdpPeer;

namespace
{
bool isMeta (const Datagram& d) { return d.isMeta(); }
} // namespace

class RegionFeed : public ::testing::Test
{
protected:
    juce::TemporaryFile home { "reruduz-home" };
    juce::String savedHome;
    AudioRingBuffer ring;
    std::unique_ptr<UsbTransport> transport;

    void SetUp() override
    {
        savedHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        ASSERT_TRUE (home.getFile().createDirectory());
        setenv ("HOME", home.getFile().getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        if (transport != nullptr)
            transport->stopStreaming();
        transport.reset();
        setenv ("HOME", savedHome.toRawUTF8(), 1);
        home.getFile().deleteRecursively();
    }

    juce::File regionFile() const { return home.getFile().getChildFile (".reruduz_region"); }

    // Written to a temporary file and moved into place, as an editor would.
    void writeRegion (const juce::String& text) { ASSERT_TRUE (regionFile().replaceWithText (text, false, false, "\n")); }

    void start()
    {
        transport = std::make_unique<UsbTransport> (ring, 1);
        transport->startStreaming();
    }

    /** Starts the transport with the file permissions of an ordinary user, as
        a host run by one has them: its thread inherits the file-system user
        id of the thread that starts it, which drops root's right to read
        anything. */
    void startAsAnOrdinaryUser()
    {
        std::thread starter ([this] {
            constexpr uid_t nobody = 65534;
            setfsuid (nobody);
            ASSERT_EQ ((uid_t) setfsuid (nobody), nobody) << "could not take an ordinary user's file-system id";
            start();
        });
        starter.join();
    }

    /** The listener gets the ring's next packet bit-exact. */
    void expectAudioFlows (UdpPeer& peer, float base)
    {
        std::vector<float> samples (128);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = base + (float) i;
        ring.write (samples.data(), 128);

        Datagram d;
        ASSERT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return x.isAudio(); })) << "no audio";
        EXPECT_EQ (std::memcmp (d.bytes.data() + packetHeaderSize, samples.data(), 128 * sizeof (float)), 0);
    }

    static bool registerPeer (UdpPeer& peer, const char* name)
    {
        return testing_support::registerWith (peer, std::string ("hello:") + name);
    }

    static bool nextMeta (UdpPeer& peer, std::string& text, int timeoutMs = 2000)
    {
        Datagram d;
        if (! peer.receiveMatching (d, timeoutMs, isMeta))
            return false;
        text = d.text();
        return true;
    }
};

TEST_F (RegionFeed, SendsTrimmedTextOnlyWhenItChanges)
{
    writeRegion ("  Verse 2\n");
    start();
    UdpPeer first ("127.0.0.1"), second ("127.0.0.2");
    ASSERT_TRUE (registerPeer (first, "a"));
    ASSERT_TRUE (registerPeer (second, "b"));

    std::string text;
    ASSERT_TRUE (nextMeta (first, text));
    EXPECT_EQ (text, "METAVerse 2");
    ASSERT_TRUE (nextMeta (second, text));
    EXPECT_EQ (text, "METAVerse 2");

    EXPECT_FALSE (nextMeta (first, text, 500)) << "the same text is not sent again";

    writeRegion ("Chorus\nlast time");
    ASSERT_TRUE (nextMeta (first, text));
    EXPECT_EQ (text, "METAChorus\nlast time");
    ASSERT_TRUE (nextMeta (second, text));

    writeRegion ("");
    ASSERT_TRUE (nextMeta (first, text));
    EXPECT_EQ (text, "META") << "an emptied region is sent as META alone";

    writeRegion ("Bridge");
    ASSERT_TRUE (nextMeta (first, text));
    ASSERT_TRUE (regionFile().deleteFile());
    EXPECT_FALSE (nextMeta (first, text, 500)) << "a deleted file sends nothing";

    writeRegion ("Bridge");
    EXPECT_FALSE (nextMeta (first, text, 500)) << "back with the same text: nothing";
    writeRegion ("Outro");
    ASSERT_TRUE (nextMeta (first, text));
    EXPECT_EQ (text, "METAOutro");
}

TEST_F (RegionFeed, EmptyFileAtTheFirstLookSendsNothing)
{
    writeRegion ("   \n");
    start();
    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "a"));
    std::string text;
    EXPECT_FALSE (nextMeta (peer, text, 600));
}

TEST_F (RegionFeed, UnicodeTextIsSentAsUtf8)
{
    writeRegion (juce::String::fromUTF8 ("Br\xC3\xBC"
                                         "cke \xE2\x99\xAA"));
    start();
    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "a"));
    std::string text;
    ASSERT_TRUE (nextMeta (peer, text));
    EXPECT_EQ (text, "METABr\xC3\xBC"
                     "cke \xE2\x99\xAA");
}

TEST_F (RegionFeed, EveryNewStreamSendsTheCurrentNameAgain)
{
    writeRegion ("Intro");
    for (int stream = 0; stream < 2; ++stream)
    {
        start();
        UdpPeer peer;
        ASSERT_TRUE (registerPeer (peer, "a"));
        std::string text;
        ASSERT_TRUE (nextMeta (peer, text)) << "stream " << stream;
        EXPECT_EQ (text, "METAIntro");
        transport->stopStreaming();
        transport.reset();
    }
}

TEST_F (RegionFeed, LooksAtTheFileEvery100thPassWithAClient)
{
    // With the ring kept full every pass sends one audio packet after its
    // look at the file, so audio packets count the passes between looks. A
    // pass that finds the ring short sends nothing and sleeps 1 ms: an
    // interval in which no two packets arrived 0.5 ms apart or more had no
    // such pass, and unless this reader's socket dropped some (a gap in the
    // sequence numbers) its count is exact. (The transport runs ahead of this
    // reader, so a change may be seen one or more looks later: exact counts
    // are whole multiples of 100.)
    writeRegion ("first");
    start();
    UdpPeer peer;
    peer.stampArrivals();
    ASSERT_TRUE (registerPeer (peer, "a"));

    const testing_support::RingFeeder feeder (ring);
    std::vector<int> exactIntervals, allIntervals;
    int packets = 0, metas = 0;
    bool sawMeta = false, unbroken = true;
    double lastArrival = 0.0;
    uint32_t lastSequence = 0;
    Datagram d;
    while (exactIntervals.size() < 4 && metas < 40 && peer.receive (d, 2000))
    {
        if (d.isMeta())
        {
            if (sawMeta)
            {
                allIntervals.push_back (packets);
                if (unbroken)
                    exactIntervals.push_back (packets);
            }
            else
            {
                EXPECT_LE (packets, 99) << "the first look comes on the 100th pass";
            }
            sawMeta = true;
            packets = 0;
            unbroken = true;
            lastArrival = d.arrivalSeconds;
            writeRegion ("region " + juce::String (++metas)); // changed before the next look
        }
        else if (! d.isControl())
        {
            const auto sequence = readPacketHeader (d.bytes.data()).sequenceNumber;
            ++packets;
            unbroken = unbroken && d.arrivalSeconds - lastArrival < 0.0005 && sequence == lastSequence + 1;
            lastArrival = d.arrivalSeconds;
            lastSequence = sequence;
        }
    }

    ASSERT_GE (allIntervals.size(), 3u) << "the file's changes stopped being sent";
    if (exactIntervals.empty())
        GTEST_SKIP() << "every interval had a pass that found the ring short (a busy machine): "
                     << ::testing::PrintToString (allIntervals);
    for (const auto interval : exactIntervals)
        EXPECT_TRUE (interval > 0 && interval % 100 == 0) << ::testing::PrintToString (exactIntervals);
}

TEST_F (RegionFeed, HugeOrUnreadableFilesNeitherCrashNorStall)
{
    start();
    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "a"));

    // Larger than any datagram: not read, nothing sent, audio goes on.
    juce::MemoryBlock huge (8 * 1024 * 1024);
    huge.fillWith ('x');
    ASSERT_TRUE (regionFile().replaceWithData (huge.getData(), huge.getSize()));

    std::string text;
    EXPECT_FALSE (nextMeta (peer, text, 600));
    const std::vector<float> samples (128, 0.1f);
    ring.write (samples.data(), 128);
    Datagram d;
    EXPECT_TRUE (peer.receiveMatching (d, 1000, [] (const Datagram& x) { return ! x.isControl(); }));

    // A FIFO would block a plain read for good: it counts as unreadable.
    writeRegion ("named");
    ASSERT_TRUE (nextMeta (peer, text));
    ASSERT_TRUE (regionFile().deleteFile());
    ASSERT_EQ (mkfifo (regionFile().getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (nextMeta (peer, text));
    EXPECT_EQ (text, "META");
    ring.write (samples.data(), 128);
    EXPECT_TRUE (peer.receiveMatching (d, 1000, [] (const Datagram& x) { return ! x.isControl(); }))
        << "the stream goes on";

    // A directory counts as missing.
    ASSERT_TRUE (regionFile().deleteFile());
    ASSERT_TRUE (regionFile().createDirectory());
    EXPECT_FALSE (nextMeta (peer, text, 500));
}

namespace
{
/** What listeners see when the region file turns into something odd. */
enum class NameOutcome
{
    kept,    // no META: the last name stays
    cleared, // "META" alone: the name is emptied
    sent     // "META" with the given text
};

/** Whose file permissions the transport's thread has. */
enum class Reader
{
    thisProcess,
    ordinaryUser,
    root
};

struct RegionFileFault
{
    const char* what;
    std::function<void (const juce::File&)> makeFault;
    NameOutcome outcome;
    const char* sentText = ""; // UTF-8
    Reader reader = Reader::thisProcess;
};

void PrintTo (const RegionFileFault& c, std::ostream* os) { *os << c.what; }

void writeBytes (const juce::File& file, const char* bytes, size_t size)
{
    ASSERT_TRUE (file.replaceWithData (bytes, size));
}

template <size_t n>
void writeBytes (const juce::File& file, const char (&bytes)[n])
{
    writeBytes (file, bytes, n - 1);
}

void writeUnreadable (const juce::File& file)
{
    ASSERT_TRUE (file.replaceWithText ("Secret"));
    ASSERT_EQ (chmod (file.getFullPathName().toRawUTF8(), 0), 0);
}
} // namespace

class RegionFileFaults : public RegionFeed, public ::testing::WithParamInterface<RegionFileFault>
{};

TEST_P (RegionFileFaults, StreamGoesOnAndTheNameFollowsAFileThatIsFixed)
{
    const auto& c = GetParam();
    if (c.reader == Reader::root && geteuid() != 0)
        GTEST_SKIP() << "shows what a host run by root sees";

    writeRegion ("Before");
    if (c.reader == Reader::ordinaryUser && geteuid() == 0)
        startAsAnOrdinaryUser();
    else
        start();

    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "a"));
    std::string text;
    ASSERT_TRUE (nextMeta (peer, text));
    ASSERT_EQ (text, "METABefore");

    ASSERT_TRUE (regionFile().deleteFile());
    c.makeFault (regionFile());

    if (c.outcome == NameOutcome::kept)
    {
        EXPECT_FALSE (nextMeta (peer, text, 600)) << "sent " << text;
    }
    else
    {
        ASSERT_TRUE (nextMeta (peer, text));
        EXPECT_EQ (text, std::string ("META") + (c.outcome == NameOutcome::sent ? c.sentText : ""));
    }
    expectAudioFlows (peer, 1.0f);

    // Whatever it was, a region file written again is followed.
    ASSERT_TRUE (regionFile().deleteRecursively());
    writeRegion ("After");
    ASSERT_TRUE (nextMeta (peer, text));
    EXPECT_EQ (text, "METAAfter");
    expectAudioFlows (peer, 2.0f);
}

INSTANTIATE_TEST_SUITE_P (Cases, RegionFileFaults, ::testing::Values (
    RegionFileFault { "missing", [] (const juce::File&) {}, NameOutcome::kept },
    RegionFileFault { "a directory", [] (const juce::File& f) { ASSERT_TRUE (f.createDirectory()); }, NameOutcome::kept },
    RegionFileFault { "mode 000, read as an ordinary user", writeUnreadable, NameOutcome::cleared, "", Reader::ordinaryUser },
    RegionFileFault { "mode 000, read as root", writeUnreadable, NameOutcome::sent, "Secret", Reader::root },
    RegionFileFault { "a FIFO",
                      [] (const juce::File& f) { ASSERT_EQ (mkfifo (f.getFullPathName().toRawUTF8(), 0600), 0); },
                      NameOutcome::cleared },
    RegionFileFault { "100 MB",
                      [] (const juce::File& f)
                      {
                          writeBytes (f, "Verse");
                          ASSERT_EQ (truncate (f.getFullPathName().toRawUTF8(), 100 * 1024 * 1024), 0);
                      },
                      NameOutcome::kept },
    RegionFileFault { "Windows-1252, not UTF-8", [] (const juce::File& f) { writeBytes (f, "Caf\xE9 \x80 5"); },
                      NameOutcome::sent, "Caf\xC3\xA9 \xE2\x82\xAC 5" },
    RegionFileFault { "a broken UTF-8 sequence", [] (const juce::File& f) { writeBytes (f, "\xC3\x28 end"); },
                      NameOutcome::sent, "\xC3\x83( end" },
    RegionFileFault { "a single byte above ASCII", [] (const juce::File& f) { writeBytes (f, "\xFF"); },
                      NameOutcome::sent, "\xC3\xBF" }),
    [] (const auto& param) { return "case" + std::to_string (param.index); });

namespace
{
enum class Rewrite
{
    replaced, // a new file moved into place, as editors do
    inPlace   // truncated and written, as a shell's "echo text > file" does
};

void rewrite (const juce::File& file, const std::string& text, Rewrite how)
{
    if (how == Rewrite::replaced)
    {
        file.replaceWithText (text);
        return;
    }
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        juce::ignoreUnused (::write (fd, text.data(), text.size()));
        ::close (fd);
    }
}
} // namespace

class RegionFileChangingEveryPass : public RegionFeed, public ::testing::WithParamInterface<Rewrite>
{};

TEST_P (RegionFileChangingEveryPass, AudioGoesOnAndOnlyWholeNamesAreSent)
{
    const auto how = GetParam();
    start();
    UdpPeer peer;
    ASSERT_TRUE (registerPeer (peer, "a"));

    std::atomic<bool> writing { true };
    std::thread writer ([&] {
        for (int n = 1; writing; ++n)
            rewrite (regionFile(), "Region " + std::to_string (n), how);
    });

    // Each packet is awaited before the next is written, so none is lost to a stall.
    std::vector<std::string> names;
    const std::vector<float> samples (128, 0.5f);
    for (int packet = 0; packet < 600; ++packet)
    {
        ring.write (samples.data(), 128);
        Datagram d;
        bool gotAudio = false;
        while (! gotAudio && peer.receive (d, 2000))
        {
            if (d.isMeta())
                names.push_back (d.text().substr (4));
            gotAudio = d.isAudio();
        }
        ASSERT_TRUE (gotAudio) << "packet " << packet;
    }
    writing = false;
    writer.join();

    // The file is read whole, never torn: a name is one of those written, later
    // ones come later. A file rewritten in place may be seen between its
    // truncation and the write: then the name is emptied.
    const std::regex written ("Region ([0-9]+)");
    long previous = 0;
    for (const auto& name : names)
    {
        std::smatch match;
        if (how == Rewrite::inPlace && name.empty())
            continue;
        ASSERT_TRUE (std::regex_match (name, match, written)) << "torn name \"" << name << "\"";
        const long n = std::stol (match[1].str());
        EXPECT_GT (n, previous) << "names out of order";
        previous = n;
    }
    // Rewritten in place as fast as possible, the file is empty at most looks.
    if (how == Rewrite::replaced)
        EXPECT_FALSE (names.empty()) << "no name was sent while the file changed";

    // Once it stops changing, its last text is sent and stays.
    std::string text;
    writeRegion ("Settled");
    std::string last;
    while (nextMeta (peer, text, 1000))
        last = text;
    EXPECT_EQ (last, "METASettled");
}

INSTANTIATE_TEST_SUITE_P (Writers, RegionFileChangingEveryPass, ::testing::Values (Rewrite::replaced, Rewrite::inPlace),
                          [] (const auto& param) { return param.param == Rewrite::replaced ? "Replaced" : "InPlace"; });

TEST (RegionFile, ReadsUtf16WithByteOrderMark)
{
    juce::TemporaryFile file;
    juce::MemoryOutputStream utf16;
    utf16.writeByte ((char) 0xFF);
    utf16.writeByte ((char) 0xFE);
    for (auto c : juce::String ("  Solo \n"))
        utf16.writeShort ((short) c);
    ASSERT_TRUE (file.getFile().replaceWithData (utf16.getData(), utf16.getDataSize()));

    const auto region = readRegionFile (file.getFile());
    EXPECT_EQ (region.status, RegionFileText::Status::read);
    EXPECT_EQ (region.text, "Solo");
}

namespace
{
struct RegionFileCase
{
    const char* what;
    const char* target; // what the region file links to
    RegionFileText::Status expected;
};

void PrintTo (const RegionFileCase& c, std::ostream* os) { *os << c.what; }
} // namespace

class RegionFileOfTheSystem : public ::testing::TestWithParam<RegionFileCase>
{};

// Files that report a size of 0 but have contents: the size is no limit.
TEST_P (RegionFileOfTheSystem, ReadsAtMostTheLimitWhateverTheSizeSays)
{
    const auto& c = GetParam();
    if (! juce::File (c.target).existsAsFile())
        GTEST_SKIP() << c.target << " is not on this machine";

    juce::TemporaryFile link;
    ASSERT_TRUE (juce::File (c.target).createSymbolicLink (link.getFile(), true));

    const auto region = readRegionFile (link.getFile());
    EXPECT_EQ (region.status, c.expected);
    if (c.expected == RegionFileText::Status::read)
        EXPECT_TRUE (region.text.isNotEmpty());
    else
        EXPECT_TRUE (region.text.isEmpty());
}

INSTANTIATE_TEST_SUITE_P (Cases, RegionFileOfTheSystem, ::testing::Values (
    RegionFileCase { "short procfs file", "/proc/version", RegionFileText::Status::read },
    RegionFileCase { "procfs file of megabytes", "/proc/kallsyms", RegionFileText::Status::tooLarge }));

TEST (RegionFile, NeverBlocksOnAFifoSwappedInForTheFile)
{
    // Another program swaps a FIFO and a regular file into place again and
    // again (renames are atomic): a reader that looks at the file's type and
    // then opens it by name may open the FIFO, and wait for a writer for good.
    juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    const auto region = folder.getFile().getChildFile (".reruduz_region");
    const auto fifo = folder.getFile().getChildFile ("fifo").getFullPathName();
    const auto fifoLink = folder.getFile().getChildFile ("fifo-link").getFullPathName();
    const auto text = folder.getFile().getChildFile ("text");
    ASSERT_EQ (mkfifo (fifo.toRawUTF8(), 0600), 0);

    std::atomic<bool> swapping { true }, reading { true }, readerDone { false };
    std::atomic<int> reads { 0 };

    std::thread swapper ([&] {
        while (swapping)
        {
            text.replaceWithText ("Verse");
            ::rename (text.getFullPathName().toRawUTF8(), region.getFullPathName().toRawUTF8());
            ::link (fifo.toRawUTF8(), fifoLink.toRawUTF8());
            ::rename (fifoLink.toRawUTF8(), region.getFullPathName().toRawUTF8());
        }
    });

    std::thread reader ([&] {
        while (reading)
        {
            const auto result = readRegionFile (region);
            EXPECT_TRUE (result.text.isEmpty() || result.text == "Verse") << result.text;
            ++reads;
        }
        readerDone = true;
    });

    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    swapping = false;
    swapper.join();
    reading = false;

    // A reader stuck in the FIFO never ends its loop; let it go so the test ends.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    const bool stuck = ! readerDone;
    const int readsThen = reads;
    for (int i = 0; i < 100 && ! readerDone; ++i)
    {
        const int writer = ::open (fifo.toRawUTF8(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close (writer);
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    reader.join();

    EXPECT_FALSE (stuck) << "the reader blocked on the FIFO after " << readsThen << " reads";
    EXPECT_GT (readsThen, 100);
}
