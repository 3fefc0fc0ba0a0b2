// DNS-SD advertisement against a real avahi-daemon (started by the test
// command), seen through avahi-browse as a listener on the network would.

#include "UsbTransport.h"
#include "Eventually.h"
#include "UdpPeer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

using namespace reruduz;
using testing_support::Datagram;
using testing_support::UdpPeer;
using testing_support::eventually;

namespace
{
// One resolved entry, keeping only fields 3, 4, 8 and 9 of a parsable avahi-browse line, all as
// text.
struct BrowsedService
{
    juce::String name, type, port, txt;
};

/** Resolved "_reruduz._udp" services as avahi-browse lists them. */
std::vector<BrowsedService> browse()
{
    juce::ChildProcess browser;
    // If avahi-browse cannot be started the result is empty, which the tests read the same as
    // nothing being advertised.
    if (! browser.start ("avahi-browse -rpt _reruduz._udp"))
        return {};

    std::vector<BrowsedService> found;
    // -r resolves each service, -p prints semicolon-separated lines and -t exits after the cached
    // entries, so readAllProcessOutput returns once the listing is done; only lines starting with
    // "=" are resolved entries.
    for (const auto& line : juce::StringArray::fromLines (browser.readAllProcessOutput()))
    {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        const auto fields = juce::StringArray::fromTokens (line, ";", "");
        if (fields.size() >= 10 && fields[0] == "=")
            found.push_back ({ fields[3], fields[4], fields[8], fields[9] });
    }
    return found;
}

/** avahi-browse -p escapes characters as \DDD. */
juce::String escapedLikeAvahi (const juce::String& name)
{
    // Letters, digits, '-' and '_' stay; any other character becomes a backslash and its code in
    // three zero-padded digits, so "Studio PC" becomes "Studio\032PC", matching the name field
    // avahi-browse prints.
    juce::String out;
    for (auto c : name)
        out += (juce::CharacterFunctions::isLetterOrDigit (c) || c == '-' || c == '_') ? juce::String::charToString (c)
                                                                                       : "\\" + juce::String (c).paddedLeft ('0', 3);
    return out;
}

} // namespace

TEST (Discovery, AdvertisedWhileStreamingAndWithdrawnAfter)
{
    AudioRingBuffer ring;
    UsbTransport transport (ring, 2);
    transport.startStreaming();

    // The service is expected under the machine's computer name, escaped as the browse output
    // shows it.
    const auto computer = escapedLikeAvahi (juce::SystemStats::getComputerName());
    std::vector<BrowsedService> services;
    ASSERT_TRUE (eventually ([&] { services = browse(); return ! services.empty(); }, 5000, 200))
        << "service not found by avahi-browse";

    // Exactly one entry: the transport advertises once, on port 17394, with an empty TXT record.
    ASSERT_EQ (services.size(), 1u);
    EXPECT_EQ (services[0].name, computer);
    EXPECT_EQ (services[0].type, "_reruduz._udp");
    EXPECT_EQ (services[0].port, "17394");
    EXPECT_EQ (services[0].txt, "") << "no TXT record";

    // Withdrawal is polled for too, since browsers learn of the removal only after the daemon
    // passes it on.
    transport.stopStreaming();
    EXPECT_TRUE (eventually ([&] { return browse().empty(); }, 5000, 200)) << "still advertised after stop";
}

TEST (NoDaemon, StreamingStartsWithinTheBoundAndListenersStillRegister)
{
    // Run with DBUS_SYSTEM_BUS_ADDRESS pointing nowhere: no DNS-SD daemon.
    AudioRingBuffer ring;
    UsbTransport transport (ring, 1);

    // With no daemon reachable, startStreaming may wait up to advertisementReplyTimeoutMs for a
    // reply; the extra second allows for the rest of the start.
    const auto before = std::chrono::steady_clock::now();
    transport.startStreaming();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT (took, std::chrono::milliseconds (UsbTransport::advertisementReplyTimeoutMs + 1000));

    // Registration and audio must work with no advertisement at all: the hello gets a name reply,
    // and 128 samples written to the ring come out as a datagram that is not a control text.
    UdpPeer peer;
    peer.send ("hello:no-daemon");
    Datagram d;
    ASSERT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return x.isNameReply(); }));

    const std::vector<float> samples (128, 0.75f);
    ring.write (samples.data(), 128);
    EXPECT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return ! x.isControl(); }));
    transport.stopStreaming();
}

//==============================================================================
// A daemon of the test's own (its own bus and namespaces), so that it can be
// hung with SIGSTOP or killed without touching the machine's.
namespace
{
using Clock = std::chrono::steady_clock;

// Whole milliseconds elapsed since start, truncated.
long millisecondsSince (Clock::time_point start)
{
    return (long) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}

// Hosts call prepare and release on their UI thread: both must come back
// within the transport's two-second bound, with a little slack for the VM.
constexpr long hostWaitLimitMs = 2500;

/** The bus lives as long as the test process: the D-Bus library reads the
    bus address once per process. */
struct PrivateBus : ::testing::Environment
{
    // Fixed for the whole process once start has set it, since DBUS_SYSTEM_BUS_ADDRESS is set from
    // it only that once.
    static inline juce::File dir;

    // Runs the private DNS-SD script with a command and the bus directory; true only if it exits
    // with 0 within 60 s.
    static bool run (const juce::String& command)
    {
        juce::ChildProcess script;
        return script.start (juce::StringArray { "bash", RERUDUZ_PRIVATE_DNSSD, command, dir.getFullPathName() })
            && script.waitForProcessToFinish (60000) && script.getExitCode() == 0;
    }

    static bool start()
    {
        // createTempFile only picks an unused name; the directory is made below, and the variable
        // is set before any D-Bus call in the process can read it.
        if (dir == juce::File())
        {
            dir = juce::File::createTempFile ("reruduz-dnssd");
            setenv ("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.getChildFile ("bus").getFullPathName()).toRawUTF8(), 1);
        }

        // Once up, the bus stays for later tests; only a failed start is tried again.
        if (! busUp)
            busUp = dir.createDirectory() && run ("bus");

        return busUp;
    }

    // Runs once after all tests, not per test, so the bus and its directory go only when every
    // test is done.
    void TearDown() override
    {
        if (! busUp)
            return;

        run ("down");
        dir.deleteRecursively();
        busUp = false;
    }

    static inline bool busUp = false;
};

// Google Test takes ownership of the environment and calls its TearDown after the last test.
const auto* const privateBus = ::testing::AddGlobalTestEnvironment (new PrivateBus());

class PrivateDaemon : public ::testing::Test
{
protected:
    static bool run (const juce::String& command) { return PrivateBus::run (command); }

    void SetUp() override
    {
        // Without root the daemon tests are skipped, not failed.
        if (geteuid() != 0)
            GTEST_SKIP() << "a daemon in namespaces of its own needs root";
        ASSERT_TRUE (PrivateBus::start()) << "the bus did not start";
        ASSERT_TRUE (run ("daemon")) << "avahi-daemon did not start";
    }

    void TearDown() override
    {
        // A daemon a test left stopped must run again before registrations can finish; the 30 s
        // wait lets handles and workers held for a hung daemon drain, so one test's leftovers
        // cannot spill into the next.
        signalDaemon (SIGCONT);
        // Every registration and worker ends once the daemon answers again.
        EXPECT_TRUE (eventually ([] { return BonjourAdvertisement::getNumLiveRegistrations() == 0
                                          && BonjourAdvertisement::getNumRunningWorkers() == 0; }, 30000, 200))
            << BonjourAdvertisement::getNumLiveRegistrations() << " handles and "
            << BonjourAdvertisement::getNumRunningWorkers() << " workers left";
        // The daemon log is printed only for failed tests, before down-daemon removes it.
        if (HasFailure())
            std::cout << "--- avahi-daemon log\n"
                      << PrivateBus::dir.getChildFile ("avahi.log").loadFileAsString() << std::endl;
        run ("down-daemon");
    }

    static void signalDaemon (int signal)
    {
        // An empty or unreadable pid file gives 0; the pid > 0 check keeps kill from being called
        // with 0 or a negative pid, which would signal a whole process group instead of the
        // daemon.
        const auto pid = PrivateBus::dir.getChildFile ("avahi.pid").loadFileAsString().trim().getIntValue();
        if (pid > 0)
            ::kill (pid, signal);
    }

    /** Registers a listener that knows the address, and checks audio reaches it. */
    static void expectAudioFlows (AudioRingBuffer& ring, UdpPeer& peer)
    {
        // The hello text doubles as the listener's name; the filters skip any other datagram that
        // arrives first.
        peer.send ("hello:knows-the-address");
        Datagram d;
        ASSERT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return x.isNameReply(); }));
        const std::vector<float> samples (256, 0.5f);
        ring.write (samples.data(), 256);
        EXPECT_TRUE (peer.receiveMatching (d, 2000, [] (const Datagram& x) { return ! x.isControl(); }))
            << "no audio";
    }
};

using HungDaemon = PrivateDaemon;
using KilledDaemon = PrivateDaemon;
} // namespace

TEST_F (HungDaemon, StartAndStopReturnInTimeAndAudioStillStreams)
{
    // The daemon is stopped before the transport exists, so every request to it from
    // startStreaming onward goes unanswered.
    signalDaemon (SIGSTOP);

    AudioRingBuffer ring;
    auto transport = std::make_unique<UsbTransport> (ring, 2);

    auto started = Clock::now();
    transport->startStreaming();
    EXPECT_LE (millisecondsSince (started), hostWaitLimitMs) << "startStreaming waited for the hung daemon";
    EXPECT_FALSE (transport->isAdvertised());

    UdpPeer peer;
    expectAudioFlows (ring, peer);

    started = Clock::now();
    transport->stopStreaming();
    transport.reset();
    EXPECT_LE (millisecondsSince (started), hostWaitLimitMs) << "stopping waited for the hung daemon";

    // With the daemon still stopped, at least one worker must still be waiting for it after the
    // transport is gone, showing that stopping handed the wait off instead of blocking on it.
    EXPECT_GE (BonjourAdvertisement::getNumRunningWorkers(), 1) << "the worker waits for the daemon";
    // TearDown resumes the daemon and checks that the handle is freed then.
}

TEST_F (HungDaemon, AdvertisedOnceTheDaemonAnswersAndWithdrawnAtStop)
{
    signalDaemon (SIGSTOP);

    AudioRingBuffer ring;
    UsbTransport transport (ring, 1);
    transport.startStreaming();
    EXPECT_FALSE (transport.isAdvertised());

    // Resuming lets the pending reply arrive; the advertisement has up to 20 s to follow.
    signalDaemon (SIGCONT);
    EXPECT_TRUE (eventually ([&] { return transport.isAdvertised(); }, 20000, 200));
    EXPECT_TRUE (eventually ([] { return ! browse().empty(); }, 5000, 200)) << "not seen by browsers";

    transport.stopStreaming();
    EXPECT_TRUE (eventually ([] { return browse().empty(); }, 5000, 200)) << "still advertised after stop";
}

TEST_F (KilledDaemon, StreamingGoesOnAndTheAdvertisementComesBackWithTheDaemon)
{
    AudioRingBuffer ring;
    auto transport = std::make_unique<UsbTransport> (ring, 2);
    transport->startStreaming();
    ASSERT_TRUE (eventually ([&] { return transport->isAdvertised(); }, 5000, 200));

    UdpPeer peer;
    expectAudioFlows (ring, peer);

    // SIGKILL ends the daemon at once; the transport must notice within 5 s and keep sending audio
    // meanwhile.
    signalDaemon (SIGKILL);
    EXPECT_TRUE (eventually ([&] { return ! transport->isAdvertised(); }, 5000, 200)) << "the loss of the daemon went unnoticed";
    expectAudioFlows (ring, peer);

    ASSERT_TRUE (run ("daemon"));
    // The wait allows one full retryDelayMs before the transport registers again, plus 10 s for
    // the registration to go through.
    EXPECT_TRUE (eventually ([&] { return transport->isAdvertised(); }, BonjourAdvertisement::retryDelayMs + 10000, 200))
        << "not advertised again after the daemon came back";
    EXPECT_TRUE (eventually ([] { return ! browse().empty(); }, 5000, 200));

    const auto started = Clock::now();
    transport->stopStreaming();
    transport.reset();
    EXPECT_LE (millisecondsSince (started), hostWaitLimitMs);
}
